// The result file: what only the worker knows about its run (the terminal's
// identity and boot version, the packages it flashed, how it ended), for a
// station that asked for it with HOLLOWSTAVE_RESULT_FILE. Without the
// variable nothing is written and the run is exactly as without this file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/whole_file.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

constexpr const char* kResultFileVariable = "HOLLOWSTAVE_RESULT_FILE";

// Device texts are 8-bit: every byte outside printable ASCII becomes
// \u00XX, so the file is valid JSON whatever the terminal answered, and a
// reader gets every byte back as the code point of its value.
std::string JsonText(const std::string& bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* ResultPath() {
  const char* path = std::getenv(kResultFileVariable);
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// The run still going when the process exits: the fastboot client's fatal
// errors end the process through exit().
const CHollowstave_2Dlg* g_unfinished = nullptr;

std::string ResultJson(const CHollowstave_2Dlg& run, const std::string& end);

void WriteUnfinished() {
  const CHollowstave_2Dlg* run = std::exchange(g_unfinished, nullptr);
  if (run != nullptr) platform::WriteFileWhole(ResultPath(), ResultJson(*run, "fatal_error"));
}

std::string ResultJson(const CHollowstave_2Dlg& run, const std::string& end) {
  const auto& strUsbPath = run.strUsbPath;
  const auto& szBootVer = run.szBootVer;
  const auto& szVariousInfo = run.szVariousInfo;
  const auto& arrFlashed = run.arrFlashed;
  const int nPort = run.nPort;
  std::string json = "{\"end\":" + JsonText(end) + ",\"port\":" + std::to_string(nPort) +
                     ",\"usb_path\":" + JsonText(strUsbPath) +
                     ",\"boot_version\":" + JsonText(szBootVer.data()) +
                     ",\"identity\":" + JsonText(szVariousInfo.data());
  // What was opened, only when the driver could tell: the station compares
  // it with the terminal it started this worker for.
  if (run.bOpenedKnown) {
    json += ",\"serial\":" + JsonText(run.strOpenedSerial);
    if (!run.strOpenedLocation.empty()) json += ",\"location\":" + JsonText(run.strOpenedLocation);
  }
  json += ",\"packages\":[";
  for (size_t i = 0; i < arrFlashed.size(); ++i) {
    const CHollowstave_2Dlg::FlashedPackage& p = arrFlashed[i];
    json += std::string(i ? "," : "") + "{\"slot\":" + std::to_string(p.nSlot) +
            ",\"group\":" + JsonText(p.strGroupVer) + ",\"version\":" + JsonText(p.strPackVersion) +
            "}";
  }
  // What proves the bytes: each signed package's manifest and signer, and
  // the SHA-256 of every image sent whole.
  json += "],\"manifests\":[";
  bool first = true;
  for (size_t slot = 0; slot < run.arrManifest.size(); ++slot) {
    const PackageManifest& m = run.arrManifest[slot];
    if (m.sha256.empty()) continue;
    json += std::string(first ? "" : ",") + "{\"slot\":" + std::to_string(slot) +
            ",\"sha256\":" + JsonText(m.sha256) + ",\"key_id\":" + JsonText(m.key_id) + "}";
    first = false;
  }
  json += "],\"images\":[";
  for (size_t i = 0; i < run.arrSent.size(); ++i) {
    const CHollowstave_2Dlg::SentImage& image = run.arrSent[i];
    json += std::string(i ? "," : "") + "{\"slot\":" + std::to_string(image.nSlot) +
            ",\"name\":" + JsonText(image.strName) + ",\"sha256\":" + JsonText(image.strSha256) +
            "}";
  }
  return json + "]}\n";
}

}  // namespace

void CHollowstave_2Dlg::ArmResultFile() const {
  if (ResultPath() == nullptr) return;
  static const bool registered = std::atexit(WriteUnfinished) == 0;
  if (registered) g_unfinished = this;
}

void CHollowstave_2Dlg::WriteResultFile() const {
  g_unfinished = nullptr;
  const char* path = ResultPath();
  // A result that cannot be written is the station's loss, never the run's.
  if (path != nullptr) platform::WriteFileWhole(path, ResultJson(*this, strEndPath));
}

}  // namespace worker
