// StationLock: one station per station directory. Two stations on one
// directory would each start a worker for every terminal (each terminal
// flashed twice, recorded twice), so a station holds an exclusive lock on
// the directory itself while it runs and writes its process id beside it,
// for the one it turns away to name.
#pragma once

#include <optional>
#include <string>

#include "station/common/status.h"

namespace station {

class StationLock {
 public:
  // Takes `dir` for this process without waiting. Fails with "another
  // station runs in DIR (pid N)" when one holds it, or with the reason the
  // directory cannot be locked.
  static StatusOr<StationLock> Take(const std::string& dir);

  // Writes the dashboard's address beside the process id, for `status` to
  // ask the station there.
  Status Advertise(const std::string& dir, const std::string& dashboard_url) const;

  StationLock(StationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StationLock& operator=(StationLock&&) = delete;
  StationLock(const StationLock&) = delete;
  ~StationLock();

 private:
  explicit StationLock(int fd) : fd_(fd) {}
  int fd_;
};

// The station that runs in `dir`, as its process id file names it: none
// when the file is missing or its process has ended (or is no station).
struct RunningStation {
  int pid = 0;
  std::string dashboard_url;  // empty: it serves none
};
std::optional<RunningStation> FindRunningStation(const std::string& dir);

}  // namespace station
