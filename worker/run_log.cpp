// The two diagnostic channels: the daily run log shared by all workers of a
// station, and the debug trace.
#include <cstdio>
#include <string>

#include "worker/worker_state.h"

namespace worker {
namespace {

// How long a worker waits for another worker's hold on the day's log: long
// enough for any line to be written, short enough never to stall a run.
constexpr unsigned kRunLogLockWaitMs = 2000;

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

void CHollowstave_2Dlg::AppendRunLog(const std::string& message) {
  if (nLogSwitch == 0) return;
  const platform::LocalTime t = env->GetLocalTime();
  char day[16];
  std::snprintf(day, sizeof(day), "%4d%02d%02d", t.year, t.month, t.day);
  const std::string day_dir = strLogRoot + "log\\" + day;
  if (!env->PathExists(day_dir)) env->CreateDirectory(day_dir);

  auto file = env->OpenExclusive(day_dir + "\\android_firm.txt", platform::OpenMode::kAppend,
                                 kRunLogLockWaitMs);
  if (!file) return;
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%4d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  // One write per line: a reader never sees half a line.
  file->Write(std::string(stamp) + message + "\r\n");
}

}  // namespace worker
