// A station's part in the line: on a thread of its own it beats its
// heartbeat into the line's database and, with line_sync=1, keeps the
// station's packages the line's package set for its caption. It hears `line publish` and
// `line retire` (LISTEN), and looks again now and then should a
// notification be lost; while the database cannot be reached it tries again
// with a growing pause, and catches up once it is back. A new set is
// downloaded into DIR/line-staging, then installed as one change of slots
// (ChangePackages: every signature and digest checked under station.ini's
// trust rules, swapped under the package lock between runs). A set that is
// refused leaves the installed one in place and is reported to the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "station/common/file_system.h"
#include "station/line/line_store.h"

namespace station {

// What the line may wait for, shorter in the tests than on a line.
struct LineSyncTiming {
  std::chrono::milliseconds heartbeat{3000};
  std::chrono::milliseconds poll{30000};  // a look at the set without a notification
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds most_retry{8000};
};

// DIR/line.installed: "SLOT SHA256" lines, the packages the line installed.
inline constexpr const char* kLineInstalledFile = "line.installed";
// DIR/line-staging: packages downloaded and not yet installed.
inline constexpr const char* kLineStagingFolder = "line-staging";

StationSet ReadInstalledSet(FileSystem& fs, const std::string& dir);

class LineSync {
 public:
  // Called on the sync's thread with a failure a person should see (the
  // database away, a set refused), and with "" when it is over.
  using Observer = std::function<void(const std::string& problem)>;

  // Without `install` (line_sync=0) it only beats the heartbeat, and says
  // nothing of the database (the records' sender does).
  LineSync(FileSystem& fs, std::string dir, std::string uri, Heartbeat identity, bool install,
           Observer observer, LineSyncTiming timing = {});
  ~LineSync();  // stops the thread; an unpack under way finishes first
  LineSync(const LineSync&) = delete;
  LineSync& operator=(const LineSync&) = delete;

  Status Start();
  // From the station's loop: its load, for the heartbeat.
  void SetLoad(int busy_ports, int64_t pending_records);
  // True while a new set waits for the running workers to end: the station
  // starts no new worker meanwhile, so that the change is not put off for
  // ever on a busy station.
  bool SwapWaiting() const { return swap_waiting_.load(); }

 private:
  enum class Outcome { kInstalled, kNothing, kBusy, kRefused, kDatabase };
  void Loop();
  Outcome Sync(std::string* problem);
  Status Beat();
  // Waits until `deadline`, a notification, or Stop; false when stopping.
  bool Wait(std::chrono::steady_clock::time_point deadline, bool* notified);
  void Say(const std::string& problem);

  FileSystem& fs_;
  const std::string dir_;
  const std::string uri_;
  Heartbeat beat_;  // the sync's thread's own, but for the load
  const bool install_;
  const Observer observer_;
  const LineSyncTiming timing_;
  std::unique_ptr<LineConnection> db_;
  std::thread thread_;
  int stop_fd_ = -1;
  std::atomic<bool> swap_waiting_{false};
  std::atomic<int> busy_ports_{0};
  std::atomic<int64_t> pending_records_{0};
  // A set refused already (the empty set's digest is ""): not tried again
  // until it changes.
  std::optional<std::string> refused_digest_;
  std::string said_;
};

}  // namespace station
