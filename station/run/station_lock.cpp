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

StationLock::~StationLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace station
