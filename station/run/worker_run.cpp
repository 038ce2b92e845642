#include "station/run/worker_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace station {

WorkerRun::WorkerRun(int port, Terminal terminal, PackageLock lock, int64_t started_ms,
                     RunLogNames names)
    : port_(port),
      terminal_(std::move(terminal)),
      lock_(std::move(lock)),
      started_ms_(started_ms),
      names_(std::move(names)) {}

WorkerRun::~WorkerRun() {
  if (output_fd_ >= 0) ::close(output_fd_);
}

void WorkerRun::SetProcess(const Launched& launched, const std::string& argument,
                           Clock::time_point now) {
  pid_ = launched.pid;
  output_fd_ = launched.output_fd;
  last_activity_ = now;
  if (log_) (void)log_->Write(argument + "\n");
}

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

bool WorkerRun::ReadyToRecord(Clock::time_point now, Clock::duration link_grace) const {
  if (!exited_at_ || output_fd_ >= 0) return false;
  return connection_ < 0 || now - *exited_at_ >= link_grace;
}

void WorkerRun::KillAsStuck() {
  end_.killed_as_stuck = true;
  KillGroup();
}

void WorkerRun::EndByStation() {
  ended_by_station_ = true;
  KillGroup();
}

void WorkerRun::KillGroup() const {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // never -1: that would reach every process
}

RunRecord WorkerRun::Record(const RecordedBy& by, const std::optional<WorkerResult>& result,
                            bool terminal_left, int64_t ended_ms) const {
  Outcome outcome = DecideOutcome(progress, result, end_, terminal_left);
  if (ended_by_station_ && outcome.result != kResultDone && outcome.result != kResultBootloader) {
    outcome = {kResultFailed, "ended by the station's second stop signal"};
  }
  RunRecord record;
  record.station = by.station;
  record.host = by.host;
  record.port = port_;
  record.physical_id = terminal_.physical_id;
  record.interface_path = terminal_.interface_path;
  record.serial = terminal_.serial;
  if (result) {
    record.identity = result->identity;
    record.boot_version = result->boot_version;
    record.packages = result->packages;
  }
  record.result = outcome.result;
  record.failure_text = outcome.text;
  record.exit_code = end_.exit_code;
  record.signal = end_.signal;
  record.left_during_run = terminal_left;
  record.started_ms = started_ms_;
  record.ended_ms = ended_ms;
  if (log_) record.log_path = names_.log_path;
  return record;
}

void WorkerRun::CloseLog(const RunRecord& record) {
  if (!log_) return;
  (void)log_->Write("-- " + record.result + " " + record.failure_text + "\n");
  log_.reset();
}

}  // namespace station
