// Download throughput of the simulator over its Unix socket, beside the raw
// throughput of the same socket and framing (a plain reader that drops
// 1 MiB packets) measured in the same run. The host side is the same in
// every case: 1 MiB packets, header and payload in one writev.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "tools/devsim/simulator.h"
#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

constexpr size_t kPacket = 1 << 20;
constexpr uint64_t kDownload = 1ull << 30;

// Sends `total` bytes as framed packets of kPacket bytes.
bool SendFramed(int fd, const std::vector<uint8_t>& payload, uint64_t total) {
  for (uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPacket, total - sent));
    uint8_t header[8];
    platform::PutBe64(header, n);
    iovec iov[2] = {{header, 8}, {const_cast<uint8_t*>(payload.data()), n}};
    ssize_t r = ::writev(fd, iov, 2);
    if (r <= 0) return false;
    if (static_cast<size_t>(r) < n + 8) {
      size_t done = static_cast<size_t>(r);
      if (done < 8 && !platform::SendAll(fd, header + done, 8 - done)) return false;
      size_t body = done > 8 ? done - 8 : 0;
      if (!platform::SendAll(fd, payload.data() + body, n - body)) return false;
    }
    sent += n;
  }
  return true;
}

void BM_RawSocketFraming(benchmark::State& state) {
  std::vector<uint8_t> payload(kPacket, 0xa5);
  for (auto _ : state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread reader([fd = fds[1]] {
      std::vector<uint8_t> buf(kPacket);
      for (uint64_t got = 0; got < kDownload;) {
        uint8_t h[8];
        if (!platform::ReadAll(fd, h, 8)) return;
        const uint64_t n = platform::GetBe64(h);
        if (!platform::ReadAll(fd, buf.data(), static_cast<size_t>(n))) return;
        got += n;
      }
    });
    SendFramed(fds[0], payload, kDownload);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}
BENCHMARK(BM_RawSocketFraming)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Arg 0: --discard; arg 1: stored as a partition file in /tmp.
void BM_SimulatorDownload(benchmark::State& state) {
  testing::TempDir dir;
  DeviceOptions o;
  o.device_dir = dir / "devices";
  o.download_limit = UINT32_MAX;
  if (state.range(0) == 0) {
    o.discard = true;
  } else {
    o.partitions_dir = dir / "parts";
  }
  Simulator sim(o);
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  testing::TestClient client;
  client.Connect(sim.SocketPath());
  std::vector<uint8_t> payload(kPacket, 0x5a);
  char command[32];
  std::snprintf(command, sizeof command, "download:%08llx",
                static_cast<unsigned long long>(kDownload));
  int fd = client.fd();
  for (auto _ : state) {
    if (client.Command(command) != "DATA40000000" || !SendFramed(fd, payload, kDownload) ||
        client.Read(60000) != "OKAY") {
      state.SkipWithError("download failed");
      return;
    }
    if (state.range(0) == 1 && client.Command("flash:system") != "OKAY") {
      state.SkipWithError("flash failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}
BENCHMARK(BM_SimulatorDownload)
    ->ArgName("store")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace devsim

BENCHMARK_MAIN();
