/*
 * Defines the table of run columns and the conversions that carry a RunRecord to stored values and
 * back. Each entry pairs a getter, which turns a field into a ColumnValue, with a setter that does
 * the reverse; member pointers generate the plain ones, and lambdas handle computed times and
 * lists packed as text. Reading back depends on the table's order, since the duration is added to
 * a start time that must already be set. The name list for a query is built from the same table,
 * so its positions follow that order too.
 */
#include "station/records/run_record.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <type_traits>

namespace station {
namespace {

ColumnValue Value(const std::string& s) { return s; }
ColumnValue Value(int64_t v) { return v; }
ColumnValue Value(int v) { return int64_t{v}; }
ColumnValue Value(bool v) { return int64_t{v ? 1 : 0}; }
// An empty optional becomes monostate, stored as NULL, so an exit code of 0 stays distinct from no
// exit code.
ColumnValue Value(const std::optional<int>& v) { return v ? ColumnValue(int64_t{*v}) : ColumnValue(); }

// NULL and text both give 0 here, so a setter for which NULL means something else has to test for
// it first.
int64_t Integer(const ColumnValue& v) {
  const auto* i = std::get_if<int64_t>(&v);
  return i ? *i : 0;
}

void Assign(std::string& field, const ColumnValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  field = s ? *s : std::string();
}
void Assign(int64_t& field, const ColumnValue& v) { field = Integer(v); }
void Assign(int& field, const ColumnValue& v) { field = static_cast<int>(Integer(v)); }
void Assign(bool& field, const ColumnValue& v) { field = Integer(v) != 0; }
void Assign(std::optional<int>& field, const ColumnValue& v) {
  if (std::holds_alternative<std::monostate>(v)) field.reset();
  else field = static_cast<int>(Integer(v));
}

std::string Text(const ColumnValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}

// One item a line: "SLOT A B", with B the rest of the line (it may hold
// blanks, never a line break).
template <typename Item, std::string Item::*A, std::string Item::*B>
std::string Lines(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    // A must hold no blank, because ParseLines takes the second blank as the start of B. An empty
    // list gives an empty text, the same as the default of the added text columns.
    out += std::to_string(item.slot) + " " + item.*A + " " + item.*B + "\n";
  }
  return out;
}

template <typename Item, std::string Item::*A, std::string Item::*B>
std::vector<Item> ParseLines(const std::string& text) {
  std::vector<Item> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a break runs to the end of the text; start then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t a = line.find(' ');
    // Without a first blank, b is npos as well, so the one test below catches both kinds of short
    // line. In "2 ccc img/a system.img", a is 1 and b is 5, which gives slot 2, "ccc" and "img/a
    // system.img" with its blank kept.
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;  // not written by this station
    Item item;
    item.slot = std::atoi(line.substr(0, a).c_str());
    item.*A = line.substr(a + 1, b - a - 1);
    item.*B = line.substr(b + 1);
    items.push_back(std::move(item));
  }
  return items;
}

// The member pointer is a template argument, so each instance is an ordinary function that fits
// RunColumn's plain function pointers.
template <auto Field>
ColumnValue Get(const RunRecord& run) {
  return Value(run.*Field);
}

template <auto Field>
void Set(RunRecord& run, const ColumnValue& value) {
  Assign(run.*Field, value);
}

// A column that holds one field of the run as it is.
template <auto Field>
constexpr RunColumn Column(const char* name, const char* sqlite_type, const char* pg_type,
                           int sqlite_since = 1) {
  using Type = std::remove_cvref_t<decltype(std::declval<RunRecord>().*Field)>;
  // Every field that is not a string is stored as an integer, including flags and optionals. A
  // vector has no Value or Assign overload, so the list columns spell out their own lambdas.
  const auto kind = std::is_same_v<Type, std::string> ? RunColumn::kText : RunColumn::kInteger;
  return {name, kind, sqlite_type, pg_type, sqlite_since, Get<Field>, Set<Field>};
}

constexpr const char* kText = "TEXT NOT NULL";
constexpr const char* kInteger = "INTEGER NOT NULL";
// PostgreSQL's INTEGER has 32 bits, too few for milliseconds since the epoch, while SQLite's
// INTEGER holds 64.
constexpr const char* kBigint = "BIGINT NOT NULL";
// Added to the file by an ALTER TABLE, which needs a default for the runs
// already there.
constexpr const char* kAddedText = "TEXT NOT NULL DEFAULT ''";
constexpr const char* kAddedAttempt = "INTEGER NOT NULL DEFAULT 1";
constexpr const char* kAddedFlag = "INTEGER NOT NULL DEFAULT 0";

// The order in which these are passed matters: the hash goes first as the part without blanks, and
// the key or name takes the rest of the line.
constexpr auto kSha = &PackageManifest::sha256;
constexpr auto kKey = &PackageManifest::key_id;
constexpr auto kSent = &SentImage::sha256;
constexpr auto kName = &SentImage::name;

// Keep started_ms ahead of duration_ms: a start of 1797326923337 and a duration of 2500 read back
// as an end of 1797326925837, but only once the start is set. exit_code and signal lack NOT NULL
// because they may be unset. The packages, id and run_key have no entry here.
const RunColumn kRunColumns[] = {
    Column<&RunRecord::port>("port", kInteger, kInteger),
    Column<&RunRecord::physical_id>("physical_id", kText, kText),
    Column<&RunRecord::interface_path>("interface_path", kText, kText),
    Column<&RunRecord::serial>("serial", kText, kText),
    Column<&RunRecord::identity>("identity", kText, kText),
    Column<&RunRecord::boot_version>("boot_version", kText, kText),
    Column<&RunRecord::result>("result", kText, kText),
    Column<&RunRecord::failure_text>("failure_text", kText, kText),
    Column<&RunRecord::exit_code>("exit_code", "INTEGER", "INTEGER"),
    Column<&RunRecord::signal>("signal", "INTEGER", "INTEGER"),
    Column<&RunRecord::left_during_run>("left_during_run", kInteger, kInteger),
    // The times as a person reads them; the milliseconds are read back.
    {"started_at", RunColumn::kText, kText, kText, 1,
     [](const RunRecord& r) { return ColumnValue(IsoTime(r.started_ms)); }, nullptr},
    {"ended_at", RunColumn::kText, kText, kText, 1,
     [](const RunRecord& r) { return ColumnValue(IsoTime(r.ended_ms)); }, nullptr},
    Column<&RunRecord::started_ms>("started_ms", kInteger, kBigint),
    {"duration_ms", RunColumn::kInteger, kInteger, kBigint, 1,
     [](const RunRecord& r) { return ColumnValue(r.ended_ms - r.started_ms); },
     [](RunRecord& r, const ColumnValue& v) { r.ended_ms = r.started_ms + Integer(v); }},
    Column<&RunRecord::log_path>("log_path", kText, kText),
    Column<&RunRecord::station>("station", kAddedText, kText, 2),
    Column<&RunRecord::host>("host", kAddedText, kText, 2),
    // What proves the bytes, one line per package or image: "SLOT SHA256
    // KEYID" and "SLOT SHA256 NAME" (a name holds no line break).
    {"manifests", RunColumn::kText, kAddedText, kText, 4,
     [](const RunRecord& r) {
       return ColumnValue(Lines<PackageManifest, kSha, kKey>(r.manifests));
     },
     [](RunRecord& r, const ColumnValue& v) {
       // Must name the same members in the same order as the getter above, or the hash and key id
       // would swap on reading.
       r.manifests = ParseLines<PackageManifest, kSha, kKey>(Text(v));
     }},
    {"images", RunColumn::kText, kAddedText, kText, 4,
     [](const RunRecord& r) { return ColumnValue(Lines<SentImage, kSent, kName>(r.images)); },
     [](RunRecord& r, const ColumnValue& v) {
       r.images = ParseLines<SentImage, kSent, kName>(Text(v));
     }},
    // A unit's attempts after passing failures, linked to its first.
    // A file from before retries reads as first attempts.
    {"attempt", RunColumn::kInteger, kAddedAttempt, kInteger, 5, Get<&RunRecord::attempt>,
     [](RunRecord& r, const ColumnValue& v) {
       // A file older than version 5 yields NULL here, which Integer would turn into 0 rather than
       // a first attempt.
       r.attempt = std::holds_alternative<std::monostate>(v) ? 1 : static_cast<int>(Integer(v));
     }},
    Column<&RunRecord::first_run_key>("first_run_key", kAddedText, kText, 5),
    Column<&RunRecord::label>("label", kAddedText, kText, 6),
    Column<&RunRecord::power_cycled>("power_cycled", kAddedFlag, kInteger, 8),
};

}  // namespace

std::string ResultText(const RunRecord& run) {
  return run.result + (run.failure_text.empty() ? "" : ": " + run.failure_text);
}

// Splits off the milliseconds before the calendar conversion: 1797326923337 becomes 1797326923
// seconds and 337, printed as "2026-12-15T09:28:43.337Z".
std::string IsoTime(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::span<const RunColumn> RunColumns() { return kRunColumns; }

std::string RunColumnNames(bool read_back, int sqlite_version) {
  std::string names;
  for (const RunColumn& c : kRunColumns) {
    // Whoever pairs the selected values with RunColumns() must skip the columns without a setter
    // in the same way, or the values shift.
    if (read_back && !c.set) continue;
    // A literal NULL holds the place of a column the file lacks, so positions stay fixed: at
    // version 4 the list ends in four NULLs, from attempt to power_cycled. The default version
    // exceeds every sqlite_since and so gives real names throughout.
    names += std::string(names.empty() ? "" : ", ") +
             (sqlite_version >= c.sqlite_since ? c.name : "NULL");
  }
  return names;
}

}  // namespace station
