#include "station/run/supervisor.h"

#include <cstdio>
#include <fstream>
#include <sstream>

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

std::string Terminal(const std::string& serial, const std::string& place) {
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
  return "flashed a different terminal: expected " + Terminal(started_for.serial, expected_place) +
         ", found " + Terminal(*result->serial, result->location);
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

std::optional<WorkerResult> ReadWorkerResult(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("end") || !j["end"].is_string()) {
    return std::nullopt;
  }
  WorkerResult r;
  r.end = j["end"];
  r.identity = j.value("identity", "");
  r.boot_version = j.value("boot_version", "");
  if (j.contains("serial") && j["serial"].is_string()) {
    r.serial = BytesOf(j["serial"].get<std::string>());
    r.location = BytesOf(j.value("location", ""));
  }
  if (j.contains("packages") && j["packages"].is_array()) {
    for (const auto& p : j["packages"]) {
      if (!p.is_object()) continue;
      r.packages.push_back({p.value("slot", 0), p.value("group", ""), p.value("version", "")});
    }
  }
  return r;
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
    if (result->end == "done") return {kResultDone, ""};
    if (result->end == "bootloader_updated") return {kResultBootloader, ""};
    if (result->end == "no_match") return {kResultNoMatch, "no group of a package fits the terminal"};
    return failed(EndText(result->end));
  }
  if (end.exit_code && *end.exit_code != 0) {
    return {kResultCrashed, "the worker ended with exit code " + std::to_string(*end.exit_code)};
  }
  // A worker that wrote no result file (an older worker): its notifications.
  if (progress.all_done) return {kResultDone, ""};
  if (progress.no_match) return {kResultNoMatch, "no group of a package fits the terminal"};
  return failed(EndText(""));
}

}  // namespace station
