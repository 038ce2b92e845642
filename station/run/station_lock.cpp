#include "station/run/station_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/profile.h"
#include "station/common/file_system.h"
#include "station/common/station_files.h"

namespace station {
namespace {

std::string Holder(const std::string& dir) {
  StatusOr<std::string> text = FileSystem::Default().ReadFile(dir + "/" + kStationPidFile);
  // Read between the holder's lock and its write: the lock alone is known.
  const int pid = text.ok() ? platform::ParseDecimal(text->substr(0, text->find('\n'))) : -1;
  return pid > 0 ? "pid " + std::to_string(pid) : "pid not yet written";
}

}  // namespace

StatusOr<StationLock> StationLock::Take(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Error("cannot open " + dir + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return Status::Error("another station runs in " + dir + " (" + Holder(dir) + ")");
    }
    return Status::Error("cannot lock " + dir + ": " + std::strerror(error));
  }
  StationLock lock(fd);
  Status written = FileSystem::Default().WriteFileWhole(
      dir + "/" + kStationPidFile, std::to_string(::getpid()) + "\n", 0644);
  if (!written.ok()) return written;
  return lock;
}

Status StationLock::Advertise(const std::string& dir, const std::string& dashboard_url) const {
  // The first line stays the process id alone: that is what Holder reads.
  return FileSystem::Default().WriteFileWhole(
      dir + "/" + kStationPidFile, std::to_string(::getpid()) + "\n" + dashboard_url + "\n", 0644);
}

std::optional<RunningStation> FindRunningStation(const std::string& dir) {
  const StatusOr<std::string> text = FileSystem::Default().ReadFile(dir + "/" + kStationPidFile);
  if (!text.ok()) return std::nullopt;
  const size_t end = text->find('\n');
  const int pid = platform::ParseDecimal(text->substr(0, end));
  if (pid <= 0) return std::nullopt;
  // The file outlives its station, and its pid may have been given to
  // another program since: only a `hollowstave run` counts.
  const StatusOr<std::string> command =
      FileSystem::Default().ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!command.ok() || command->find(std::string("\0run\0", 5)) == std::string::npos ||
      command->find("hollowstave") == std::string::npos) {
    return std::nullopt;
  }
  RunningStation running{pid, ""};
  if (end != std::string::npos) {
    running.dashboard_url = text->substr(end + 1, text->find('\n', end + 1) - end - 1);
  }
  return running;
}

StationLock::~StationLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace station
