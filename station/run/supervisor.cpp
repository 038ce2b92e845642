#include "station/run/supervisor.h"

#include <initializer_list>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/station_messages.h"
#include "station/common/device_text.h"

namespace station {
namespace {

const char* PartitionOfCode(int64_t code) {
  switch (code) {
    case platform::STATUS_FLASH_SYSTEM: return "system";
    case platform::STATUS_FLASH_USERDATA: return "userdata";
    case platform::STATUS_FLASH_DTBO: return "dtbo";
    case platform::STATUS_FLASH_VBMETA: return "vbmeta";
    case platform::STATUS_FLASH_VENDOR: return "vendor";
    default: return nullptr;
  }
}

// Why a worker ended without flashing, by its result file's end path.
const char* EndText(const std::string& end) {
  if (end == "open_failed") return "the worker could not open the terminal";
  if (end == "device_lost") return "the terminal was lost before flashing";
  if (end == "rejected") return "the worker rejected its command line";
  if (end == "no_files") return "the boot-loader package has no file records";
  if (end == "fatal_error") return "the worker stopped on a fatal error (see its log)";
  if (end == "image_failed") return "an image failed";
  return "the worker ended without a result";
}

// The worker writes device text byte by byte as \u00XX: each code point
// of the parsed text is one byte again.
std::string BytesOf(const std::string& utf8) {
  std::string bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(c));
    }
  }
  return bytes;
}

std::string TerminalText(const std::string& serial, const std::string& place) {
  return "serial " + QuotedDeviceText(serial) +
         (place.empty() ? " (no USB place)" : " at " + place);
}

// Why `result` is not the terminal the worker was started for; nullopt
// when it is, or when the result cannot tell.
std::optional<std::string> OtherTerminal(const std::optional<WorkerResult>& result,
                                         const StartedFor& started_for) {
  if (!result || !result->serial || started_for.serial.empty()) return std::nullopt;
  const std::string expected_place =
      started_for.physical_id.rfind("usb-", 0) == 0 ? started_for.physical_id : "";
  if (*result->serial == started_for.serial && result->location == expected_place) {
    return std::nullopt;
  }
  return "flashed a different terminal: expected " +
         TerminalText(started_for.serial, expected_place) + ", found " +
         TerminalText(*result->serial, result->location);
}

// A worker that loaded no package (or none whose group the terminal needs)
// still ends as done once it has restarted the terminal; the line must not
// ship that terminal as flashed.
Outcome NothingFlashed() {
  return {kResultFailed, "nothing was flashed: the worker flashed no package to the terminal"};
}

// The text at `key` into `out`; absent leaves `out` as it is. Wrong types
// are refused here rather than thrown from deep inside the JSON library.
Status ReadText(const nlohmann::json& j, const std::string& key, std::string* out) {
  const auto it = j.find(key);
  if (it == j.end()) return Status::Ok();
  if (!it->is_string()) return Status::Error(key + " is not a text");
  *out = it->get<std::string>();
  return Status::Ok();
}

Status ReadInt(const nlohmann::json& j, const std::string& key, int* out) {
  const auto it = j.find(key);
  if (it == j.end()) return Status::Ok();
  const bool fits = it->is_number_integer() && *it >= std::numeric_limits<int>::min() &&
                    *it <= std::numeric_limits<int>::max();
  if (!fits) return Status::Error(key + " is not a whole number");
  *out = it->get<int>();
  return Status::Ok();
}

// An object of the result's lists: its slot and its texts, each into its
// place; `where` names the object in a refusal.
Status ReadSlotted(const nlohmann::json& o, const std::string& where, int* slot,
                   std::initializer_list<std::pair<const char*, std::string*>> texts) {
  if (!o.is_object()) return Status::Error(where + " is not an object");
  Status s = ReadInt(o, "slot", slot).Prefixed(where + ".");
  for (const auto& [key, out] : texts) {
    if (s.ok()) s = ReadText(o, key, out).Prefixed(where + ".");
  }
  return s;
}

Status ReadPackage(const nlohmann::json& p, const std::string& where, FlashedPackage* out) {
  return ReadSlotted(p, where, &out->slot, {{"group", &out->group}, {"version", &out->version}});
}

Status ReadManifest(const nlohmann::json& m, const std::string& where, PackageManifest* out) {
  return ReadSlotted(m, where, &out->slot, {{"sha256", &out->sha256}, {"key_id", &out->key_id}});
}

Status ReadImage(const nlohmann::json& i, const std::string& where, SentImage* out) {
  Status s = ReadSlotted(i, where, &out->slot, {{"name", &out->name}, {"sha256", &out->sha256}});
  // A record keeps one image a line.
  if (s.ok() && out->name.find_first_of("\r\n") != std::string::npos) {
    s = Status::Error(where + ".name holds a line break");
  }
  return s;
}

// The list at `key` (absent: none), each item read by `read`.
template <typename Item, typename Reader>
Status ReadList(const nlohmann::json& j, const std::string& key, Reader read,
                std::vector<Item>* out) {
  const auto it = j.find(key);
  if (it == j.end()) return Status::Ok();
  if (!it->is_array()) return Status::Error(key + " is not a list");
  for (size_t i = 0; i < it->size(); ++i) {
    Item item;
    if (Status s = read((*it)[i], key + "[" + std::to_string(i) + "]", &item); !s.ok()) return s;
    out->push_back(std::move(item));
  }
  return Status::Ok();
}

Status ReadResultFields(const nlohmann::json& j, WorkerResult* r) {
  if (!j.contains("end")) return Status::Error("end is missing");
  Status s = ReadText(j, "end", &r->end);
  if (s.ok()) s = ReadText(j, "identity", &r->identity);
  if (s.ok()) s = ReadText(j, "boot_version", &r->boot_version);
  if (s.ok() && j.contains("serial")) {
    std::string serial;
    s = ReadText(j, "serial", &serial);
    if (s.ok()) s = ReadText(j, "location", &r->location);
    r->serial = BytesOf(serial);
    r->location = BytesOf(r->location);
  }
  if (s.ok()) s = ReadList(j, "packages", ReadPackage, &r->packages);
  if (s.ok()) s = ReadList(j, "manifests", ReadManifest, &r->manifests);
  if (s.ok()) s = ReadList(j, "images", ReadImage, &r->images);
  return s;
}

}  // namespace

void RunProgress::OnStatus(int64_t value) {
  if (value >= 0 && value < 1000) {
    percent = static_cast<int>(value);
    return;
  }
  if (value == platform::STATUS_IMAGE_STEP) {
    // 1002 opens an image and closes it again when it succeeded.
    if (images_started == images_done) {
      ++images_started;
      percent = -1;
      partition.clear();
    } else {
      ++images_done;
    }
  } else if (value == platform::STATUS_ALL_DONE) {
    all_done = true;
  } else if (const char* name = PartitionOfCode(value)) {
    partition = name;
  }
}

void RunProgress::OnFailureText(const std::string& text) {
  // "Hollowstave|<port>|<error>": the station shows and keeps the error.
  const std::string word = std::string(platform::kFailureTextWord) + "|";
  const size_t bar = text.rfind(word, 0) == 0 ? text.find('|', word.size()) : std::string::npos;
  failure_text = bar == std::string::npos ? text : text.substr(bar + 1);
}

StatusOr<std::optional<WorkerResult>> ReadWorkerResult(FileSystem& fs, const std::string& path) {
  if (fs.KindOf(path, Links::kNoFollow) == PathKind::kMissing) return std::optional<WorkerResult>();
  const StatusOr<std::string> text = fs.ReadFile(path);
  const nlohmann::json j =
      text.ok() ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  WorkerResult r;
  Status read = !text.ok()         ? text.status()
                : j.is_discarded() ? Status::Error("not JSON")
                : !j.is_object()   ? Status::Error("not a JSON object")
                                   : ReadResultFields(j, &r);
  if (!read.ok()) return read.Prefixed("the worker's result file is unusable: ");
  return std::optional<WorkerResult>(std::move(r));
}

Outcome DecideOutcome(const RunProgress& progress, const std::optional<WorkerResult>& result,
                      const ProcessEnd& end, bool left_during_run,
                      const StartedFor& started_for) {
  if (const auto other = OtherTerminal(result, started_for)) return {kResultFailed, *other};
  const std::string left_text = "the terminal left during the run";
  auto failed = [&](std::string text) {
    if (!progress.failure_text.empty()) text = progress.failure_text;
    else if (left_during_run) text = left_text;
    return Outcome{kResultFailed, text};
  };
  if (end.killed_as_stuck) return {kResultStuck, "the worker was silent too long and was ended"};
  if (end.signal) {
    return {kResultCrashed, "the worker ended on signal " + std::to_string(*end.signal)};
  }
  if (result) {
    if (result->end == "done" && result->packages.empty()) return NothingFlashed();
    if (result->end == "done") return {kResultDone, ""};
    if (result->end == "bootloader_updated") return {kResultBootloader, ""};
    if (result->end == "no_match") return {kResultNoMatch, "no group of a package fits the terminal"};
    return failed(EndText(result->end));
  }
  if (end.exit_code && *end.exit_code != 0) {
    return {kResultCrashed, "the worker ended with exit code " + std::to_string(*end.exit_code)};
  }
  // A worker that wrote no result file (an older worker): its notifications.
  if (progress.all_done && progress.images_done == 0) return NothingFlashed();
  if (progress.all_done) return {kResultDone, ""};
  if (progress.no_match) return {kResultNoMatch, "no group of a package fits the terminal"};
  return failed(EndText(""));
}

}  // namespace station
