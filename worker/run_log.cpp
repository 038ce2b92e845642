// The two diagnostic channels: the daily run log shared by all workers of a
// station, and the debug trace; and the form texts take in them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/printable_text.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// How long a worker waits for another worker's hold on the day's log: long
// enough for any line to be written, short enough never to stall a run.
constexpr unsigned kRunLogLockWaitMs = 2000;

std::string Reason(int error) {
  if (error == EWOULDBLOCK) return "another worker held it for over 2 s";
  return std::strerror(error);
}

}  // namespace

ProcessState& Process() {
  static ProcessState state;
  return state;
}

void DebugTrace(const std::string& text) {
  ProcessState& process = Process();
  if (process.env == nullptr) return;
  process.env->OutputDebugString(std::to_string(process.nProcessId) + ":" + text);
}

void TraceAndWarn(const std::string& text) {
  DebugTrace(text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::string PrintableText(std::string_view text) {
  // The worker's texts come from fixed buffers: what follows a NUL is left
  // over, not text.
  return platform::EscapeControls(text.substr(0, text.find('\0')));
}

void CHollowstave_2Dlg::AppendRunLog(const std::string& message) {
  if (nLogSwitch == 0) return;
  const platform::LocalTime t = env->GetLocalTime();
  char day[16];
  std::snprintf(day, sizeof(day), "%4d%02d%02d", t.year, t.month, t.day);
  const std::string day_dir = strLogRoot + "log\\" + day;
  const std::string path = day_dir + "\\android_firm.txt";
  // The line is lost, never the run; but the technician hears of it.
  auto lost = [&](const std::string& why) {
    TraceAndWarn("run log: line not written to '" + platform::MapPath(path) + "' (" + why + ")");
  };
  // Another worker may create the day's folder at the same moment; only a
  // file that cannot be opened after all loses the line.
  std::string folder_problem;
  if (!env->PathExists(day_dir) && !env->CreateDirectory(day_dir)) {
    folder_problem = "cannot create its folder: " + Reason(errno);
  }
  auto file = env->OpenExclusive(path, platform::OpenMode::kAppend, kRunLogLockWaitMs);
  if (!file) return lost(folder_problem.empty() ? Reason(errno) : folder_problem);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%4d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  // One write per line, whole or not at all: a reader never sees half a
  // line. A line left torn by a worker that died mid-write is closed first,
  // so this one stands on its own.
  std::string line = file->AtLineStart() ? "" : "\r\n";
  line += std::string(stamp) + PrintableText(message) + "\r\n";
  if (!file->Write(line)) lost(Reason(errno));
}

}  // namespace worker
