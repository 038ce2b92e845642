// Loopback framing on a non-blocking socket; a wait for the host also
// watches the simulator's stop signal.
#include "tools/devsim/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fastboot/protocol_constants.h"
#include "platform/byte_order.h"

namespace devsim {
namespace {

// Carries packets over a non-blocking socket: reads and sends try the socket first and poll only
// when it has nothing to give or no room. Wait polls the stop descriptor beside the socket, so a
// stop is noticed when a call would block, not while data keeps flowing. After ReadHeader the
// caller must take the whole payload with ReadExact before the next ReadHeader, or payload bytes
// would be taken for a length. An optional LinkModel is told of packets and their bytes as they
// pass.
constexpr int kProtocolVersion = 1;

}  // namespace

SocketWire::SocketWire(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketWire::~SocketWire() { Close(); }

void SocketWire::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

IoResult SocketWire::Wait(short events, int timeout_ms) {
  if (fd_ < 0) return IoResult::kClosed;
  pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IoResult::kError;
    if (r == 0) return IoResult::kTimeout;
    // The stop descriptor is looked at first, so a stop wins even when the socket is ready too.
    if (fds[1].revents) return IoResult::kStopped;
    return IoResult::kOk;  // readable, writable, or hung up: the call says which
  }
}

// Not platform::ReadAll: every wait here also watches the stop signal.
IoResult SocketWire::ReadExactTimed(void* dst, size_t n, int timeout_ms, bool paced) {
  // Straight into the caller's memory, as much as the socket has: a
  // download costs one copy and about as many calls as a plain reader.
  auto* out = static_cast<uint8_t*>(dst);
  // Cleared on each call, so ReadHeader has to use the flag before the payload read overwrites it.
  read_waited_ = false;
  while (n > 0) {
    if (fd_ < 0) return IoResult::kClosed;
    ssize_t r = recv(fd_, out, n, 0);
    if (r > 0) {
      out += r;
      n -= static_cast<size_t>(r);
      // Each part is charged as it arrives, so a large payload is paced along the way and not in
      // one lump at the end.
      if (paced && link_ != nullptr) link_->HostBytes(static_cast<uint64_t>(r));
      continue;
    }
    if (r == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return IoResult::kClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    read_waited_ = true;
    IoResult w = Wait(POLLIN, timeout_ms);
    if (w != IoResult::kOk) return w;
  }
  return IoResult::kOk;
}

IoResult SocketWire::ReadExact(void* dst, size_t n) { return ReadExactTimed(dst, n, -1, true); }

void SocketWire::SetLink(LinkModel* link) {
  link_ = link;
  if (link_ != nullptr) link_->SetStopFd(stop_fd_);
}

IoResult SocketWire::Handshake(int timeout_ms) {
  IoResult s = SendPacketRaw(fastboot::kLoopbackHandshake, fastboot::kLoopbackHandshakeSize);
  if (s != IoResult::kOk) return s;
  char h[fastboot::kLoopbackHandshakeSize];
  IoResult r = ReadExactTimed(h, sizeof h, timeout_ms);
  if (r != IoResult::kOk) return r;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (h[0] != 'F' || h[1] != 'B' || !digit(h[2]) || !digit(h[3])) return IoResult::kError;
  // Two decimal digits: "FB07" gives 7 and the link speaks 1, while "FB00" gives 0 and is refused
  // below.
  int version = (h[2] - '0') * 10 + (h[3] - '0');
  // The lower of the two versions is spoken; below 1 there is no protocol.
  int agreed = version < kProtocolVersion ? version : kProtocolVersion;
  return agreed >= 1 ? IoResult::kOk : IoResult::kError;
}

IoResult SocketWire::ReadHeader(uint64_t* length) {
  uint8_t h[fastboot::kLoopbackHeaderSize];
  // The framing is loopback's own and costs no link time.
  if (link_ != nullptr) link_->AwaitIdle();
  // No time limit, since a host may stay idle between packets for as long as it likes; a close or
  // a stop still ends the wait.
  IoResult r = ReadExactTimed(h, sizeof h, -1);
  if (r != IoResult::kOk) return r;
  if (link_ != nullptr) link_->HostTransfer(read_waited_);
  *length = platform::GetBe64(h);
  return IoResult::kOk;
}

IoResult SocketWire::SendPacketRaw(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (fd_ < 0) return IoResult::kClosed;
    ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EPIPE || errno == ECONNRESET)) return IoResult::kClosed;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    IoResult w = Wait(POLLOUT, -1);
    if (w != IoResult::kOk) return w;
  }
  return IoResult::kOk;
}

IoResult SocketWire::SendPacket(const std::string& payload) {
  std::string packet(fastboot::kLoopbackHeaderSize, '\0');
  platform::PutBe64(packet.data(), payload.size());
  packet += payload;
  // Only the payload is charged, not the 8 header bytes, and an empty payload still counts as a
  // transfer.
  if (link_ != nullptr) link_->DeviceTransfer(payload.size());
  // Header and payload share one buffer, so a small packet can leave in a single send.
  return SendPacketRaw(packet.data(), packet.size());
}

IoResult SocketWire::WaitForClose(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t sink[4096];
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The deadline is checked again on every round, so a host that keeps sending cannot prolong
      // a bounded wait. The cast drops fractions: less than one millisecond left counts as run
      // out.
      if (ms <= 0) return IoResult::kTimeout;
      left = static_cast<int>(ms);
    }
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r > 0) continue;
    if (r == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return IoResult::kClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    IoResult w = Wait(POLLIN, left);
    if (w != IoResult::kOk) return w;
  }
}

}  // namespace devsim
