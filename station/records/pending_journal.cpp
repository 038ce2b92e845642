/*
 * Keeps runs in a file as one line of JSON each, in the order they were appended, and turns those
 * lines back into runs. Writer and reader both walk RunColumns(), so a settable column added there
 * is written and read without a change here. Texts pass through CodePoints on the way out and
 * BytesOf on the way in. Read leaves the journal in place; only Clear removes it, so a caller
 * should clear once it has the runs stored elsewhere.
 */
#include "station/records/pending_journal.h"

#include <nlohmann/json.hpp>

#include "station/common/station_files.h"

namespace station {
namespace {

using nlohmann::json;

// Device texts may hold any byte, which JSON cannot: each byte becomes the
// code point of its value, and back.
std::string CodePoints(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // c >> 6 is 2 or 3 here, so the first byte is always 0xC2 or 0xC3: 0xFF becomes C3 BF. Text
      // that is already UTF-8 is encoded a second time, which BytesOf undoes exactly.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> BytesOf(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += utf8[i];
      continue;
    }
    // Other lead bytes stand for code points above 0xFF, which CodePoints never writes and no
    // single byte can hold. For C3 BF the next line gives (3 << 6) | 0x3F = 0xFF.
    if ((c != 0xC2 && c != 0xC3) || i + 1 == utf8.size()) return std::nullopt;
    out += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
  }
  return out;
}

json JsonOf(const ColumnValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return CodePoints(*s);
  return nullptr;
}

// A column's value, as its kind says; nullopt when it is not one.
std::optional<ColumnValue> ValueOf(const json& j, RunColumn::Kind kind) {
  // Made in place: GCC 12 takes a moved empty variant for an uninitialized one.
  if (j.is_null()) return std::optional<ColumnValue>(std::in_place);
  if (kind == RunColumn::kInteger && j.is_number_integer()) return ColumnValue(j.get<int64_t>());
  if (kind != RunColumn::kText || !j.is_string()) return std::nullopt;
  auto bytes = BytesOf(j.get<std::string>());
  if (!bytes) return std::nullopt;
  return ColumnValue(std::move(*bytes));
}

std::optional<FlashedPackage> PackageOf(const json& j) {
  if (!j.is_array() || j.size() != 3 || !j[0].is_number_integer()) return std::nullopt;
  const auto group = ValueOf(j[1], RunColumn::kText);
  const auto version = ValueOf(j[2], RunColumn::kText);
  // ValueOf takes null for a value of either kind, so the variant may be empty; without this check
  // std::get would throw.
  if (!group || !version || !std::holds_alternative<std::string>(*group) ||
      !std::holds_alternative<std::string>(*version)) {
    return std::nullopt;
  }
  return FlashedPackage{j[0].get<int>(), std::get<std::string>(*group),
                        std::get<std::string>(*version)};
}

}  // namespace

std::string JournalLine(const RunRecord& run) {
  json columns = json::object();
  for (const RunColumn& c : RunColumns()) {
    if (c.set) columns[c.name] = JsonOf(c.get(run));
  }
  json packages = json::array();
  for (const FlashedPackage& p : run.packages) {
    packages.push_back({p.slot, CodePoints(p.group), CodePoints(p.version)});
  }
  // Pairs that start with a string make an object, while a package's braces start with a number
  // and make an array. dump() escapes newlines within strings, so a run stays on one line. It
  // throws on invalid UTF-8, and the key goes in unconverted, so run_key must be valid UTF-8.
  return json{{"key", run.run_key}, {"run", columns}, {"packages", packages}}.dump();
}

// All or nothing: a line cut short fails to parse and gives nullopt, as does one bad column or
// package.
std::optional<RunRecord> RunOfJournalLine(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string() || !j.contains("run") ||
      !j["run"].is_object() || !j.contains("packages") || !j["packages"].is_array()) {
    return std::nullopt;
  }
  RunRecord run;
  run.run_key = j["key"].get<std::string>();
  for (const RunColumn& c : RunColumns()) {
    if (!c.set) continue;
    const auto it = j["run"].find(c.name);
    // A column newer than the station that wrote the line reads as NULL,
    // as in a file of an older schema: an upgrade keeps the runs waiting.
    if (it == j["run"].end() && c.sqlite_since > 1) continue;
    if (it == j["run"].end()) return std::nullopt;
    const auto value = ValueOf(*it, c.kind);
    if (!value) return std::nullopt;
    c.set(run, *value);
  }
  for (const json& p : j["packages"]) {
    auto package = PackageOf(p);
    if (!package) return std::nullopt;
    run.packages.push_back(std::move(*package));
  }
  return run;
}

PendingJournal::PendingJournal(FileSystem& fs, const std::string& dir)
    : fs_(fs), dir_(dir), path_(dir + "/" + kPendingRecordsFile) {}

StatusOr<std::vector<RunRecord>> PendingJournal::Read(int* unreadable) {
  *unreadable = 0;
  if (fs_.KindOf(path_, Links::kNoFollow) == PathKind::kMissing) return std::vector<RunRecord>();
  auto text = fs_.ReadFile(path_);
  if (!text.ok()) return text.status();
  std::vector<RunRecord> runs;
  std::string rejected;
  for (size_t start = 0; start < text->size();) {
    size_t end = text->find('\n', start);
    // A last line without its newline is still read; start then passes the end and the loop stops.
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (auto run = RunOfJournalLine(line)) {
      runs.push_back(std::move(*run));
    } else {
      rejected += line + "\n";
      ++*unreadable;
    }
  }
  // Rejected lines are copied aside before the runs are returned, since the caller may then clear
  // the journal. If the copy fails, Read fails too and returns no runs, so the journal is not
  // taken for fully read.
  if (!rejected.empty()) {
    Status kept = fs_.AppendSynced(dir_ + "/" + kUnreadablePendingFile, rejected);
    if (!kept.ok()) return kept;
  }
  return runs;
}

Status PendingJournal::Append(const RunRecord& run) {
  return fs_.AppendSynced(path_, JournalLine(run) + "\n");
}

Status PendingJournal::Clear() { return fs_.RemoveAll(path_); }

}  // namespace station
