// StationLock: one station per station directory. Two stations on one
// directory would each start a worker for every terminal (each terminal
// flashed twice, recorded twice), so a station holds an exclusive lock on
// the directory itself while it runs and writes its process id beside it,
// for the one it turns away to name.
#pragma once

#include <string>

#include "station/common/status.h"

namespace station {

class StationLock {
 public:
  // Takes `dir` for this process without waiting. Fails with "another
  // station runs in DIR (pid N)" when one holds it, or with the reason the
  // directory cannot be locked.
  static StatusOr<StationLock> Take(const std::string& dir);

  StationLock(StationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StationLock& operator=(StationLock&&) = delete;
  StationLock(const StationLock&) = delete;
  ~StationLock();

 private:
  explicit StationLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace station
