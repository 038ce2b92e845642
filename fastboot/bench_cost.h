// The benchmarks' baseline and where their time goes: the raw framing of
// 1 MiB packets over a Unix socket to a child that drops them, and, for the
// figures beside a throughput, the CPU (user and system) and minor page
// faults of this process and of the peer that receives, read from /proc
// around the measured loop.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fd_io.h"

namespace fastboot::bench {

struct ProcessCost {
  double user = 0, sys = 0;  // seconds
  double minor_faults = 0;
};

// /proc/PID/stat (PID 0: this process); zeros when it cannot be read.
inline ProcessCost CostOf(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcessCost cost;
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return cost;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // After the name: state is field 3; minflt 10, utime 14, stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 10) cost.minor_faults = std::stod(field);
    if (n == 14) cost.user = std::stod(field) / tick;
    if (n == 15) cost.sys = std::stod(field) / tick;
  }
  return cost;
}

// Started before the measured loop; Report after it adds per-GiB counters:
// the sender's (this process's) user and system CPU and minor faults, and
// the receiving peer's CPU.
class CostMeter {
 public:
  explicit CostMeter(pid_t peer) : peer_(peer), self_(CostOf(0)), peer_start_(CostOf(peer)) {}

  void Report(benchmark::State& state, double bytes) const {
    if (bytes <= 0) return;
    const ProcessCost self = CostOf(0), peer = CostOf(peer_);
    const double gib = bytes / double(1u << 30);
    state.counters["send_user_ms_gib"] = 1000 * (self.user - self_.user) / gib;
    state.counters["send_sys_ms_gib"] = 1000 * (self.sys - self_.sys) / gib;
    state.counters["send_faults_gib"] = (self.minor_faults - self_.minor_faults) / gib;
    state.counters["recv_cpu_ms_gib"] =
        1000 * (peer.user + peer.sys - peer_start_.user - peer_start_.sys) / gib;
  }

 private:
  pid_t peer_;
  ProcessCost self_, peer_start_;
};

inline constexpr size_t kRawPacket = 1048576;

// Length-prefixed 1 MiB packets of `total` bytes each iteration, written by
// this process and read and dropped by a child, which answers one byte per
// `total` bytes. `packet(offset)` gives the bytes of the packet at `offset`.
inline void RawFraming(benchmark::State& state, int64_t total,
                       const std::function<const char*(int64_t)>& packet) {
  using platform::ReadAll;
  using platform::WriteAll;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::vector<char> buffer(kRawPacket);
    for (;;) {
      int64_t received = 0;
      while (received < total) {
        uint8_t header[8];
        if (!ReadAll(fds[1], header, 8)) ::_exit(0);
        const uint64_t size = platform::GetBe64(header);
        if (size > buffer.size() || !ReadAll(fds[1], buffer.data(), size)) ::_exit(1);
        received += static_cast<int64_t>(size);
      }
      if (!WriteAll(fds[1], "K", 1)) ::_exit(0);
    }
  }
  ::close(fds[1]);
  uint8_t header[8];
  platform::PutBe64(header, kRawPacket);
  const CostMeter cost(child);
  for (auto _ : state) {
    for (int64_t sent = 0; sent < total; sent += kRawPacket) {
      char* bytes = const_cast<char*>(packet(sent));
      iovec parts[2] = {{header, 8}, {bytes, kRawPacket}};
      ssize_t n = ::writev(fds[0], parts, 2);
      if (n < static_cast<ssize_t>(8 + kRawPacket)) {
        // A short writev: finish the packet plainly.
        const size_t done = n < 0 ? 0 : static_cast<size_t>(n);
        if (done < 8) WriteAll(fds[0], header + done, 8 - done);
        const size_t payload_done = done > 8 ? done - 8 : 0;
        WriteAll(fds[0], bytes + payload_done, kRawPacket - payload_done);
      }
    }
    char ack;
    ReadAll(fds[0], &ack, 1);
  }
  cost.Report(state, static_cast<double>(state.iterations() * total));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  state.SetBytesProcessed(state.iterations() * total);
}

}  // namespace fastboot::bench
