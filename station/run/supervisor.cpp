#include "station/run/supervisor.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/station_messages.h"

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

Status ReadPackage(const nlohmann::json& p, const std::string& where, FlashedPackage* out) {
  if (!p.is_object()) return Status::Error(where + " is not an object");
  Status s = ReadInt(p, "slot", &out->slot).Prefixed(where + ".");
  if (s.ok()) s = ReadText(p, "group", &out->group).Prefixed(where + ".");
  if (s.ok()) s = ReadText(p, "version", &out->version).Prefixed(where + ".");
  return s;
}

Status ReadResultFields(const nlohmann::json& j, WorkerResult* r) {
  if (!j.contains("end")) return Status::Error("end is missing");
  Status s = ReadText(j, "end", &r->end);
  if (s.ok()) s = ReadText(j, "identity", &r->identity);
  if (s.ok()) s = ReadText(j, "boot_version", &r->boot_version);
  if (!s.ok() || !j.contains("packages")) return s;
  const nlohmann::json& packages = j["packages"];
  if (!packages.is_array()) return Status::Error("packages is not a list");
  for (size_t i = 0; i < packages.size(); ++i) {
    FlashedPackage p;
    s = ReadPackage(packages[i], "packages[" + std::to_string(i) + "]", &p);
    if (!s.ok()) return s;
    r->packages.push_back(std::move(p));
  }
  return Status::Ok();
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

StatusOr<std::optional<WorkerResult>> ReadWorkerResult(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<WorkerResult>();
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  WorkerResult r;
  Status read = j.is_discarded() ? Status::Error("not JSON")
                : !j.is_object() ? Status::Error("not a JSON object")
                                 : ReadResultFields(j, &r);
  if (!read.ok()) return read.Prefixed("the worker's result file is unusable: ");
  return std::optional<WorkerResult>(std::move(r));
}

Outcome DecideOutcome(const RunProgress& progress, const std::optional<WorkerResult>& result,
                      const ProcessEnd& end, bool left_during_run) {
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
