// PortLock: a port's own lock, DIR/ports/<N>.lock. The station takes it
// before it starts a worker on the port and the worker inherits it, so it
// is held while either lives: a station started after its predecessor was
// killed finds a port an orphaned worker still flashes held, and starts no
// second worker there. The file describes the run its holder started, for
// the station that records the run once an orphan has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "station/common/file_system.h"
#include "station/common/status.h"

namespace station {

// What a station needs to record a run it did not start.
struct HeldRun {
  int station_pid = 0;
  int64_t started_ms = 0;
  std::string serial;
  std::string physical_id;
  std::string interface_path;
  std::string result_path;
  std::string log_path;  // relative to DIR; empty when the run kept none
};

class PortLock {
 public:
  // Takes port `port`'s lock in `dir` without waiting (the folder and file
  // made when missing). Null, with success, while another process holds
  // it; an error when the file cannot be made or locked.
  static StatusOr<std::unique_ptr<PortLock>> Take(FileSystem& fs, const std::string& dir,
                                                   int port);

  int descriptor() const { return lock_->descriptor(); }
  // The run the previous holder described and did not clear: one whose
  // station ended before recording it. Nullopt for none (or a description
  // that cannot be read: nothing is known to record).
  std::optional<HeldRun> Left() const;
  // Describes the run about to start, in place (the lock is on this file).
  Status Describe(const HeldRun& run);
  // The run is recorded: nothing is left to describe.
  Status Clear();

 private:
  PortLock(std::unique_ptr<FileLock> lock, std::string path)
      : lock_(std::move(lock)), path_(std::move(path)) {}
  const std::unique_ptr<FileLock> lock_;
  const std::string path_;
};

}  // namespace station
