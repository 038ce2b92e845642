// WorkerRun: one worker's run, from its start to its record. It keeps the
// terminal it was started for (physical id, interface path, serial), its
// port, process, link connection, log, what the worker has said, how the
// process ended, and builds the run's outcome and record from these alone:
// never from what is attached to the port later.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "station/packages/packages.h"
#include "station/records/records.h"
#include "station/run/launcher.h"
#include "station/run/port_lock.h"
#include "station/run/run_log.h"
#include "station/run/supervisor.h"

namespace station {

// A terminal as detection reported it.
struct Terminal {
  std::string physical_id;
  std::string serial;
  std::string interface_path;
  std::string hub;  // the hub it shares with other terminals (DeviceEvent::hub)
};

// Who records a run: the station's caption and host.
struct RecordedBy {
  std::string station;
  std::string host;
};

// Which run of its unit a run is: the first, or a retry after a passing
// failure (retry_transient=), linked to the first by its run key.
struct Attempt {
  int number = 1;
  int retries = 0;  // how many retries the unit may have in all
  std::string first_run_key;
};

// "retry 2 of 3" for a retry; empty for a first run.
std::string RetryText(const Attempt& attempt);

class WorkerRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds `lock` (the shared package lock) until the run is destroyed.
  WorkerRun(int port, Terminal terminal, PackageLock lock, int64_t started_ms, RunLogNames names);
  ~WorkerRun();  // closes the output; the lock and the log go with the run
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  int port() const { return port_; }
  const Terminal& terminal() const { return terminal_; }
  const RunLogNames& names() const { return names_; }
  int64_t started_ms() const { return started_ms_; }
  Attempt attempt;
  // The unit's label, as scanned before or during the run; "" for none.
  std::string label;
  pid_t pid() const { return pid_; }
  int output_fd() const { return output_fd_; }

  // The log, or null when it could not be opened: the record then names none.
  void SetLog(std::unique_ptr<platform::ExclusiveFile> log) { log_ = std::move(log); }
  // The port's lock, held until the run is destroyed, described with this
  // run so that a later station can record it should this one end first.
  // A warning's text when the description cannot be written.
  Status HoldPort(std::unique_ptr<PortLock> lock, int station_pid);
  // The run is recorded: its port's lock describes it no longer.
  Status ReleasePort();
  // What the worker inherits: the package lock and the port's lock.
  std::vector<int> HeldDescriptors() const;
  // The worker runs: its process, its output and the argument it was given
  // (the log's first line).
  void SetProcess(const Launched& launched, const std::string& argument, Clock::time_point now);
  // When the worker was started (`now` of SetProcess).
  Clock::time_point launched_at() const { return launched_at_; }

  // Copies what the worker printed to the log. False once its output ended
  // (the worker and its children are done); the descriptor is then closed.
  bool ReadOutput(Clock::time_point now);
  // The worker spoke on its link.
  void Heard(Clock::time_point now) { last_activity_ = now; }
  bool SilentFor(std::chrono::seconds quiet, Clock::time_point now) const {
    return now - last_activity_ > quiet;
  }
  void LinkOpened(int connection) {
    connection_ = connection;
    link_seen_ = true;
  }
  void LinkClosed() { connection_ = -1; }
  int connection() const { return connection_; }

  // The process ended with `wait_status` (waitpid's).
  void Exited(int wait_status, Clock::time_point now);
  bool exited() const { return exited_at_.has_value(); }
  // The process ended, its output too, and its link closed, or was given
  // `link_grace` for its last packets (open, or not heard of yet).
  bool ReadyToRecord(Clock::time_point now, Clock::duration link_grace) const;
  // SIGKILL to the worker's process group: for its silence (recorded as
  // stuck), or for the station's second stop signal (recorded as failed
  // unless it had done its work).
  void KillAsStuck();
  void EndByStation();

  // The process ended by itself (an exit, not a signal): the worker then
  // leaves a result file on every way out.
  bool ExitedByItself() const { return end_.exit_code.has_value(); }

  // The record of this run, ended at `ended_ms`: its outcome decided by
  // the worker's result, its exit and notifications, and whether the
  // station ended it. `no_result` says why a result is missing that should
  // be there; the record's text then says it too, after any other reason.
  RunRecord Record(const RecordedBy& by, const std::optional<WorkerResult>& result,
                   const std::string& no_result, bool terminal_left, int64_t ended_ms) const;
  // The log's last line, "-- <result> <text>"; the log is closed.
  void CloseLog(const RunRecord& record);

  RunProgress progress;
  int shown_percent = -1;  // the last percentage passed on

 private:
  void KillGroup() const;

  const int port_;
  const Terminal terminal_;
  const PackageLock lock_;
  const int64_t started_ms_;
  const RunLogNames names_;
  std::unique_ptr<PortLock> port_lock_;
  std::unique_ptr<platform::ExclusiveFile> log_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int connection_ = -1;  // the link's, while it is open
  bool link_seen_ = false;
  Clock::time_point last_activity_;
  Clock::time_point launched_at_;
  std::optional<Clock::time_point> exited_at_;
  ProcessEnd end_;
  bool ended_by_station_ = false;
};

// The record of a run an earlier station started and ended before it could
// record it (its worker outlived it): decided by the worker's result file
// alone, recorded by `by`, its text saying who started it.
RunRecord LeftRunRecord(const RecordedBy& by, int port, const HeldRun& run,
                        const std::optional<WorkerResult>& result, int64_t ended_ms);

}  // namespace station
