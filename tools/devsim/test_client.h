// A tiny host for the simulator's tests: speaks the loopback framing
// directly (handshake, length-prefixed packets) so that the simulator is
// tested on its own, not through the fastboot client.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "platform/testing/scratch_dir.h"

namespace devsim::testing {

using TempDir = platform::testing::ScratchDir;

using platform::testing::ReadFile;
using platform::testing::WriteFile;

class TestClient {
 public:
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to a Unix socket; with `handshake` also exchanges it.
  bool Connect(const std::string& path, const std::string& handshake = "FB01") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (handshake.empty()) return true;
    if (!SendRaw(handshake)) return false;
    auto reply = ReadRaw(4);
    return reply && *reply == "FB01";
  }

  bool SendRaw(const std::string& bytes) {
    return platform::SendAll(fd_, bytes.data(), bytes.size());
  }

  bool Send(const std::string& payload) {
    std::string h(8, '\0');
    platform::PutBe64(h.data(), payload.size());
    return SendRaw(h + payload);
  }

  // Exactly `n` bytes, or nullopt when the device closed or `timeout_ms` passed
  // (not platform::ReadAll, which would wait for ever on a silent device).
  std::optional<std::string> ReadRaw(size_t n, int timeout_ms = 5000) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  // One packet's payload, or nullopt (closed or timed out).
  std::optional<std::string> Read(int timeout_ms = 5000) {
    auto h = ReadRaw(8, timeout_ms);
    if (!h) return std::nullopt;
    return ReadRaw(static_cast<size_t>(platform::GetBe64(h->data())), timeout_ms);
  }

  std::optional<std::string> Command(const std::string& command) {
    if (!Send(command)) return std::nullopt;
    return Read();
  }

  int fd() const { return fd_; }

  // True when the device closes the connection within `timeout_ms`.
  bool ClosedWithin(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace devsim::testing
