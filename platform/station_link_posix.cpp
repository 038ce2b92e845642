// Station link over local sockets: a station publishes a SOCK_SEQPACKET
// socket named after its caption; a worker connects to it once and sends
// each notification as one packet.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fd_io.h"
#include "platform/station_link.h"
#include "platform/station_wire.h"

namespace platform {
namespace {

namespace wire = station_wire;
using Clock = std::chrono::steady_clock;

// A station whose listen queue is momentarily full (it is starting many
// workers at once) gets this long to accept us before we count it absent.
constexpr auto kConnectWait = std::chrono::milliseconds(1000);
constexpr auto kConnectRetry = std::chrono::milliseconds(5);

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; false on time-out, error or
// hang-up without the event.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & events) != 0;
  }
}

class SocketStationWindow : public StationWindow {
 public:
  explicit SocketStationWindow(int fd) : fd_(fd) {}

  void Post(uint32_t message, int64_t wparam, int64_t lparam) override {
    const std::string packet = wire::EncodePost(message, wparam, lparam);
    // Non-blocking: a full queue or a vanished station loses the post.
    while (::send(fd_.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
  }

  int64_t SendCopyData(int64_t wparam, uint64_t dw_data, const void* data,
                       uint32_t cb_data) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wire::kAnswerWaitMs);
    DropStaleAnswers();
    const std::string packet = wire::EncodeCopyData(
        wparam, dw_data, std::string_view(static_cast<const char*>(data), cb_data));
    for (;;) {
      if (::send(fd_.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      // The station's queue is full: the text still goes whole, once there
      // is room, within the same bound as the answer.
      if (!WaitFor(fd_.get(), POLLOUT, deadline)) return 0;
    }
    for (;;) {
      if (!WaitFor(fd_.get(), POLLIN, deadline)) return 0;
      char answer[wire::kAnswerSize + 1];
      const ssize_t n = ::recv(fd_.get(), answer, sizeof(answer), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return 0;
      if (auto result = wire::DecodeAnswer(std::string_view(answer, static_cast<size_t>(n)))) {
        return *result;
      }
      // A malformed packet is no answer; keep waiting for one.
    }
  }

 private:
  // An answer that came after an earlier send gave up must not be taken
  // for the answer to this one.
  void DropStaleAnswers() {
    char buf[wire::kAnswerSize];
    while (::recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
  }

  UniqueFd fd_;
};

// True when the process at the other end of `fd` runs as our user: a
// station of another user must never receive our notifications.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
         cred.uid == ::geteuid();
}

}  // namespace

std::unique_ptr<StationWindow> ConnectStation(const std::string& directory,
                                              const std::string& caption) {
  const std::string path = wire::SocketPath(directory, caption);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return nullptr;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  const auto deadline = Clock::now() + kConnectWait;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const bool busy = errno == EAGAIN || errno == EINTR;
    if (!busy || Clock::now() >= deadline) {
      ::close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketStationWindow>(fd);
}

}  // namespace platform
