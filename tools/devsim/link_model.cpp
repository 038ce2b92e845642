// The link model: the link is one queue of transfers, each taking its
// latency and its bytes at the link rate after the one before, or from the
// moment it arrived when the link was idle. A host transfer is read as
// fast as it comes and then waited for as a whole, before the next one is
// read or a reply leaves: the host gets the time of one transfer to queue
// the next, as on a bus, rather than the few hundred KiB a socket holds.
#include "tools/devsim/link_model.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/runtime_dir.h"

namespace devsim {
namespace {

// The bus file: the busy-until time in nanoseconds of the monotonic clock,
// then the boot it counts from. A file left from an earlier boot holds a
// time of another clock and is started afresh.
constexpr size_t kBootIdSize = 36;
constexpr size_t kBusFileSize = sizeof(int64_t) + kBootIdSize;

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  id.resize(kBootIdSize, ' ');
  return id;
}

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string HubBus::FileName(const std::string& name) {
  // FNV-1a: the name is the user's text and never part of a path.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[32];
  std::snprintf(text, sizeof text, ".hub-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::unique_ptr<HubBus> HubBus::Open(const std::string& dir, const std::string& name,
                                     std::string* error) {
  if (!platform::PrepareRuntimeFolder(dir, error)) return nullptr;
  const std::string path = dir + "/" + FileName(name);
  // Whatever else may sit under the name is refused, not followed or waited on.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<HubBus> bus(new HubBus(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return nullptr;
  }
  const FileLock lock(fd);
  char stored[kBusFileSize] = {};
  const std::string boot = BootId();
  if (::pread(fd, stored, sizeof stored, 0) != static_cast<ssize_t>(sizeof stored) ||
      std::memcmp(stored + sizeof(int64_t), boot.data(), kBootIdSize) != 0) {
    std::memset(stored, 0, sizeof(int64_t));
    std::memcpy(stored + sizeof(int64_t), boot.data(), kBootIdSize);
    if (::pwrite(fd, stored, sizeof stored, 0) != static_cast<ssize_t>(sizeof stored)) {
      *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return bus;
}

HubBus::~HubBus() { ::close(fd_); }

HubBus::Clock::time_point HubBus::Reserve(Clock::time_point ready, double seconds) {
  const FileLock lock(fd_);
  int64_t busy_ns = 0;
  if (::pread(fd_, &busy_ns, sizeof busy_ns, 0) != static_cast<ssize_t>(sizeof busy_ns)) {
    busy_ns = 0;
  }
  const Clock::time_point busy{std::chrono::nanoseconds(busy_ns)};
  const auto end = std::max(ready, busy) + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds));
  busy_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  // A failed write loses only this transfer's share of the bus.
  (void)!::pwrite(fd_, &busy_ns, sizeof busy_ns, 0);
  return end;
}

LinkModel::~LinkModel() = default;

bool LinkModel::JoinHub(const std::string& dir, std::string* error) {
  if (options_.hub.empty()) return true;
  hub_ = HubBus::Open(dir, options_.hub, error);
  return hub_ != nullptr;
}

bool ParseRate(const std::string& text, double* rate) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str()) return false;
  const std::string unit(end);
  if (unit == "k") {
    value *= 1e3;
  } else if (unit == "M") {
    value *= 1e6;
  } else if (unit == "G") {
    value *= 1e9;
  } else if (!unit.empty()) {
    return false;
  }
  if (!(value > 0) || value > 1e15) return false;
  *rate = value;
  return true;
}

void LinkModel::Occupy(double seconds, bool idle) {
  // Data that was already waiting went on the link right after what came
  // before it, even when this process woke up late to read it: the link
  // time lost to a late wake-up is made up by waiting less afterwards.
  const auto now = Clock::now();
  if (idle && busy_until_ < now) busy_until_ = now;
  Advance(seconds);
}

void LinkModel::Advance(double seconds) {
  if (hub_) {
    busy_until_ = hub_->Reserve(busy_until_, seconds);
    return;
  }
  busy_until_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
}

LinkModel::Clock::time_point LinkModel::Transfer(Clock::time_point ready, uint64_t bytes) {
  busy_until_ = std::max(busy_until_, ready);
  Advance(options_.latency_us / 1e6 +
          (options_.rate > 0 ? static_cast<double>(bytes) / options_.rate : 0));
  return busy_until_;
}

void LinkModel::AwaitIdle() {
  if (options_.Active()) WaitUntil(busy_until_);
}

void LinkModel::HostTransfer(bool waited) {
  if (options_.latency_us > 0 || options_.rate > 0) Occupy(options_.latency_us / 1e6, waited);
}

void LinkModel::HostBytes(uint64_t bytes) {
  if (options_.rate > 0) Occupy(static_cast<double>(bytes) / options_.rate, false);
}

void LinkModel::DeviceTransfer(uint64_t bytes) {
  if (!options_.Active()) return;
  // A reply leaves once the device is ready, which is now at the earliest.
  Occupy(options_.latency_us / 1e6 +
             (options_.rate > 0 ? static_cast<double>(bytes) / options_.rate : 0),
         true);
  WaitUntil(busy_until_);
}

void LinkModel::FlashWritten(Clock::time_point start, uint64_t bytes) {
  if (options_.write_rate <= 0) return;
  WaitUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(bytes) / options_.write_rate)));
}

void LinkModel::WaitUntil(Clock::time_point when) const {
  for (;;) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    // Long waits watch the stop signal; the last millisecond is slept
    // exactly.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms > 1 && stop_fd_ >= 0) {
      pollfd stop{stop_fd_, POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(ms - 1)) > 0) return;
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace devsim
