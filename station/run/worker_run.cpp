/*
 * Follows one worker process from launch to its record. SetProcess hands over the pid and the
 * output pipe, ReadOutput copies the pipe into the log, and Exited keeps the wait status. Once
 * ReadyToRecord agrees, Record combines the notifications, the result file and the exit through
 * DecideOutcome, and CloseLog comes after it, because Record names the log only while it is open.
 * A run left by a previous station has no such object and gets its record from LeftRunRecord.
 */
#include "station/run/worker_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace station {
namespace {

// What every record of a run holds, whoever started the run.
RunRecord BaseRecord(const RecordedBy& by, int port, const Terminal& terminal,
                     const std::optional<WorkerResult>& result, const Outcome& outcome) {
  RunRecord record;
  record.station = by.station;
  record.host = by.host;
  record.port = port;
  record.physical_id = terminal.physical_id;
  record.interface_path = terminal.interface_path;
  record.serial = terminal.serial;
  // Without a result the identity, versions and lists keep their defaults.
  if (result) {
    record.identity = result->identity;
    record.boot_version = result->boot_version;
    record.packages = result->packages;
    record.manifests = result->manifests;
    record.images = result->images;
  }
  record.result = outcome.result;
  record.failure_text = outcome.text;
  return record;
}

}  // namespace

WorkerRun::WorkerRun(int port, Terminal terminal, PackageLock lock, int64_t started_ms,
                     RunLogNames names)
    : port_(port),
      terminal_(std::move(terminal)),
      lock_(std::move(lock)),
      started_ms_(started_ms),
      names_(std::move(names)) {}

WorkerRun::~WorkerRun() {
  // ReadOutput sets the descriptor to -1 when it closes it, so it is not closed twice.
  if (output_fd_ >= 0) ::close(output_fd_);
}

// The run owns the output descriptor from here on. The launch counts as the first activity, so a
// worker that prints nothing still has a starting time.
void WorkerRun::SetProcess(const Launched& launched, const std::string& argument,
                           Clock::time_point now) {
  pid_ = launched.pid;
  output_fd_ = launched.output_fd;
  last_activity_ = now;
  launched_at_ = now;
  if (log_) (void)log_->Write(argument + "\n");
}

// Drains the pipe and returns false once it has ended or failed. The descriptor must be
// non-blocking, or the loop would hang after the last bytes.
bool WorkerRun::ReadOutput(Clock::time_point now) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(output_fd_, buf, sizeof buf);
    if (n > 0) {
      // A log that cannot take more (a full disk) loses this part; the
      // run goes on and is recorded.
      if (log_) (void)log_->Write(std::string_view(buf, static_cast<size_t>(n)));
      last_activity_ = now;
      continue;
    }
    // Nothing more for now, or interrupted: the pipe stays open and the next call goes on.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    ::close(output_fd_);
    output_fd_ = -1;
    return false;
  }
}

void WorkerRun::Exited(int wait_status, Clock::time_point now) {
  exited_at_ = now;
  if (WIFEXITED(wait_status)) end_.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) end_.signal = WTERMSIG(wait_status);
}

// Needs both the exit and the end of the output, since output may still be in the pipe after the
// exit. With a grace of 2 s and no link seen, an exit at 10 s is ready at 12 s; a link already
// closed makes it ready at once.
bool WorkerRun::ReadyToRecord(Clock::time_point now, Clock::duration link_grace) const {
  if (!exited_at_ || output_fd_ >= 0) return false;
  // A link the loop has not heard of yet may still be queued behind the
  // exit, with the worker's failure text in it: it gets the grace too.
  const bool link_done = link_seen_ && connection_ < 0;
  return link_done || now - *exited_at_ >= link_grace;
}

void WorkerRun::KillAsStuck() {
  // DecideOutcome looks at this flag before the signal, so the run is recorded as stuck and not as
  // crashed.
  end_.killed_as_stuck = true;
  KillGroup();
}

void WorkerRun::EndByStation() {
  ended_by_station_ = true;
  KillGroup();
}

void WorkerRun::KillGroup() const {
  // A negative pid addresses the whole process group, so the worker's children in it end too. A
  // pid of 0 would hit the station's own group.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // never -1: that would reach every process
}

RunRecord WorkerRun::Record(const RecordedBy& by, const std::optional<WorkerResult>& result,
                            const std::string& no_result, bool terminal_left,
                            int64_t ended_ms) const {
  Outcome outcome = DecideOutcome(progress, result, end_, terminal_left,
                                  {terminal_.serial, terminal_.physical_id});
  // A run that had already succeeded keeps its result; any other outcome is put down to the
  // station's stop.
  if (ended_by_station_ && outcome.result != kResultDone && outcome.result != kResultBootloader) {
    outcome = {kResultFailed, "ended by the station's second stop signal"};
  }
  RunRecord record = BaseRecord(by, port_, terminal_, result, outcome);
  if (!result && !no_result.empty()) {
    // Never a silent record without the worker's identity and packages.
    record.failure_text += outcome.text.empty() ? no_result : " (" + no_result + ")";
  }
  record.exit_code = end_.exit_code;
  record.signal = end_.signal;
  record.left_during_run = terminal_left;
  record.started_ms = started_ms_;
  record.ended_ms = ended_ms;
  if (log_) record.log_path = names_.log_path;
  record.attempt = attempt.number;
  record.first_run_key = attempt.first_run_key;
  record.label = label;
  return record;
}

std::string RetryText(const Attempt& attempt) {
  // Number 1 is the first run and no retry; number 2 with 3 retries gives "retry 1 of 3".
  if (attempt.number <= 1) return {};
  return "retry " + std::to_string(attempt.number - 1) + " of " + std::to_string(attempt.retries);
}

// A null lock is accepted and means no port is held. The log must be open by now for its path to
// be described.
Status WorkerRun::HoldPort(std::unique_ptr<PortLock> lock, int station_pid) {
  port_lock_ = std::move(lock);
  if (!port_lock_) return Status::Ok();
  return port_lock_->Describe({.station_pid = station_pid,
                               .started_ms = started_ms_,
                               .serial = terminal_.serial,
                               .physical_id = terminal_.physical_id,
                               .interface_path = terminal_.interface_path,
                               .result_path = names_.result_path,
                               .log_path = log_ ? names_.log_path : ""});
}

Status WorkerRun::ReleasePort() { return port_lock_ ? port_lock_->Clear() : Status::Ok(); }

std::vector<int> WorkerRun::HeldDescriptors() const {
  std::vector<int> held;
  // The descriptors still belong to their locks; the caller must not close them.
  for (int fd : {lock_.descriptor(), port_lock_ ? port_lock_->descriptor() : -1}) {
    if (fd >= 0) held.push_back(fd);
  }
  return held;
}

RunRecord LeftRunRecord(const RecordedBy& by, int port, const HeldRun& run,
                        const std::optional<WorkerResult>& result, int64_t ended_ms) {
  // Not the station's child: no exit status and no notifications are known.
  Outcome outcome =
      DecideOutcome(RunProgress{}, result, ProcessEnd{}, false, {run.serial, run.physical_id});
  const std::string who =
      "started by the previous station (pid " + std::to_string(run.station_pid) + ")";
  // Even a run that is done gets this text, so a text in such a record does not mean failure.
  outcome.text = outcome.text.empty() ? who : outcome.text + "; " + who;
  RunRecord record = BaseRecord(by, port, {run.physical_id, run.serial, run.interface_path, ""},
                                result, outcome);
  record.started_ms = run.started_ms;
  record.ended_ms = ended_ms;
  record.log_path = run.log_path;
  return record;
}

void WorkerRun::CloseLog(const RunRecord& record) {
  if (!log_) return;
  (void)log_->Write("-- " + record.result + " " + record.failure_text + "\n");
  // Makes a second call do nothing.
  log_.reset();
}

}  // namespace station
