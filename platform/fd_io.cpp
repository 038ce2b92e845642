// Whole-buffer reads and writes on file descriptors.
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// Calls `io(bytes, left)` until `size` bytes have moved. A call that moves
// nothing is the end (a closed peer, a full disk): no progress, no retry.
template <typename Io>
bool MoveAll(void* data, size_t size, Io io) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = io(bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  // After EINTR the descriptor is gone on Linux; the data reached the kernel.
  return rc == 0 || errno == EINTR;
}

bool WriteAll(int fd, const void* data, size_t size) {
  return MoveAll(const_cast<void*>(data), size,
                 [fd](const uint8_t* p, size_t n) { return ::write(fd, p, n); });
}

bool SendAll(int fd, const void* data, size_t size) {
  return MoveAll(const_cast<void*>(data), size,
                 [fd](const uint8_t* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool ReadAll(int fd, void* data, size_t size) {
  return MoveAll(data, size, [fd](uint8_t* p, size_t n) { return ::read(fd, p, n); });
}

int ConnectUnixPath(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string target = path;
  UniqueFd opened;
  if (target.size() >= sizeof address.sun_path) {
    opened = UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.valid()) return -1;
    target = "/proc/self/fd/" + std::to_string(opened.get());
  }
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

}  // namespace platform
