// Throughput of a 1 GiB DownloadData to the device simulator over its Unix
// socket, beside the raw throughput of the same kind of socket and framing
// (a plain writer and reader of 1 MiB packets in two processes), measured
// in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fastboot/bench_cost.h"
#include "fastboot/client_state.h"
#include "fastboot/devsim_child.h"
#include "fastboot/protocol.h"
#include "fastboot/usb_driver.h"
#include "fastboot/usb_transport.h"
#include "platform/byte_order.h"
#include "platform/fd_io.h"

// Measures how fast the client sends a large image, in three steps that can be compared: raw
// socket framing without the client, the client against a minimal forked peer, and the client
// against the simulator process. Both client benchmarks make a private device directory, name it
// in the environment, reset State(), open the device by its interface path and time DownloadData
// alone. Afterwards they close the handle, reset the state, let the other process end and remove
// the directory.
extern char** environ;

namespace {

constexpr size_t kPacket = 1048576;
constexpr int64_t kGiB = int64_t{1} << 30;

using platform::ReadAll;
using platform::WriteAll;

// The baseline: the packets come from one buffer of the whole size, as a
// download's do, so that both pay the same for reading memory outside the
// caches.
void BM_RawSocketFraming(benchmark::State& state) {
  const int64_t total = state.range(0);
  // Allocated and filled before the framing runs, so that page faults of the first touch are not
  // counted as socket time.
  std::vector<char> image(static_cast<size_t>(total), 'r');
  fastboot::bench::RawFraming(state, total,
                              [&](int64_t offset) { return image.data() + offset; });
}

// hs-devsim registered in a private device directory, discarding data.
class Simulator {
 public:
  // The limit 0x7fffffff is 2147483647 bytes, above the 1073741824 of a 1 GiB download. The path
  // is empty when the program did not start.
  explicit Simulator(const std::string& dir)
      : path_(child_.Start({HS_DEVSIM_PATH, "--device-dir", dir, "--discard", "--max-download",
                            "0x7fffffff"})) {}
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialised in this order, and path_ is the
  // result of starting the child.
  fastboot::testing::DevsimChild child_;
  std::string path_;
};

void BM_DownloadDataToSimulator(benchmark::State& state) {
  const int64_t total = state.range(0);
  // mkdtemp writes the final name over the X characters, so this has to be a writable array rather
  // than a pointer to a literal.
  char dir_template[] = "/tmp/hs-fbbench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::setenv("HOLLOWSTAVE_DEVICE_DIR", dir.c_str(), 1);
  {
    // Lives in the inner block so that the process is stopped before its directory is removed.
    Simulator simulator(dir);
    fastboot::State().Reset();
    // Keeps the client's console output out of the terminal. The stream has to be closed before
    // the last Reset, while State() still holds its pointer.
    fastboot::State().console_out = std::fopen("/dev/null", "w");
    fastboot::State().progress.image_size = static_cast<uint32_t>(total);
    fastboot::UsbHandle* handle =
        fastboot::OpenUsbByName(fastboot::State(), fastboot::WidenPath(simulator.path()).c_str());
    if (handle == nullptr) {
      state.SkipWithError("cannot open the simulator");
    } else {
      std::vector<char> data(static_cast<size_t>(total), 'd');
      for (auto _ : state) {
        if (fastboot::DownloadData(fastboot::State(), handle, data.data(),
                                   static_cast<uint32_t>(total)) != 0) {
          state.SkipWithError(fastboot::State().FastbootErrorText);
          // A failed transfer may already have closed and freed the handle. With null, the close
          // call below does nothing instead of freeing it twice.
          handle = nullptr;
          break;
        }
      }
      fastboot::CloseUsbHandle(fastboot::State(), handle);
      state.SetBytesProcessed(state.iterations() * total);
    }
    std::fclose(fastboot::State().console_out);
    fastboot::State().Reset();
  }
  std::filesystem::remove_all(dir);
}

// The client against a plain peer (blocking reads into a 1 MiB buffer, as
// the baseline's reader): separates the client's own cost from the
// simulator's.
void BM_DownloadDataToPlainPeer(benchmark::State& state) {
  const int64_t total = state.range(0);
  char dir_template[] = "/tmp/hs-fbbench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::setenv("HOLLOWSTAVE_DEVICE_DIR", dir.c_str(), 1);
  // The file name carries the ids and serial of the interface path opened further down: vid 18d1,
  // pid 4ee0, BENCH.
  const std::string socket_path = dir + "/18d1_4ee0_BENCH";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  // The socket is already listening, so the parent can connect before the child reaches accept;
  // the connection waits in the backlog.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::accept(listener, nullptr, nullptr);
    char handshake[4];
    // The opening exchange is four bytes each way. The child leaves with _exit so that it does not
    // run the exit handlers or flush the buffers inherited from the benchmark process.
    if (fd < 0 || !ReadAll(fd, handshake, 4) || !WriteAll(fd, "FB01", 4)) ::_exit(1);
    std::vector<char> buffer(kPacket);
    // Frames a reply as the client expects it: an 8-byte big-endian length, then the text, so OKAY
    // goes out as the number 4 and four bytes.
    auto send_status = [fd](const std::string& status) {
      uint8_t header[8];
      platform::PutBe64(header, status.size());
      WriteAll(fd, header, 8);
      WriteAll(fd, status.data(), status.size());
    };
    for (;;) {
      uint8_t header[8];
      // No further header means that the client has closed the connection, which is the child's
      // normal end.
      if (!ReadAll(fd, header, 8)) ::_exit(0);
      uint64_t size = platform::GetBe64(header);
      if (size > 64 || !ReadAll(fd, buffer.data(), size)) ::_exit(1);
      // Skips the 9 characters of "download:" and reads the rest as hexadecimal: 40000000 becomes
      // 1073741824 bytes.
      const uint64_t wanted = std::strtoull(std::string(buffer.data() + 9, size - 9).c_str(), nullptr, 16);
      char data_status[16];
      std::snprintf(data_status, sizeof data_status, "DATA%08llx",
                    static_cast<unsigned long long>(wanted));
      send_status(data_status);
      for (uint64_t received = 0; received < wanted;) {
        if (!ReadAll(fd, header, 8)) ::_exit(0);
        size = platform::GetBe64(header);
        // A packet may be larger than the buffer, so it is read in parts of at most 1 MiB; a
        // packet of 2.5 MiB takes three reads.
        for (uint64_t left = size; left > 0;) {
          const size_t part = static_cast<size_t>(std::min<uint64_t>(left, kPacket));
          if (!ReadAll(fd, buffer.data(), part)) ::_exit(1);
          left -= part;
        }
        // Counts payload without the headers, so the loop ends when the announced size has
        // arrived, however it was split into packets.
        received += size;
      }
      send_status("OKAY");
    }
  }
  ::close(listener);
  fastboot::State().Reset();
  fastboot::State().console_out = std::fopen("/dev/null", "w");
  fastboot::State().progress.image_size = static_cast<uint32_t>(total);
  fastboot::UsbHandle* handle = fastboot::OpenUsbByName(
      fastboot::State(), fastboot::WidenPath("\\\\?\\usb#vid_18d1&pid_4ee0#BENCH#{g}").c_str());
  if (handle == nullptr) {
    state.SkipWithError("cannot open the peer");
  } else {
    std::vector<char> data(static_cast<size_t>(total), 'd');
    for (auto _ : state) {
      if (fastboot::DownloadData(fastboot::State(), handle, data.data(),
                                 static_cast<uint32_t>(total)) != 0) {
        state.SkipWithError(fastboot::State().FastbootErrorText);
        handle = nullptr;
        break;
      }
    }
    // Must come before the waitpid below: the closed connection makes the child's next header read
    // fail, and that lets it exit.
    fastboot::CloseUsbHandle(fastboot::State(), handle);
    state.SetBytesProcessed(state.iterations() * total);
  }
  std::fclose(fastboot::State().console_out);
  fastboot::State().Reset();
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// Real time is used because part of the work happens in another process, which this one's CPU time
// would miss. The fixed count moves 5 GiB per benchmark.
BENCHMARK(BM_RawSocketFraming)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DownloadDataToSimulator)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DownloadDataToPlainPeer)->Arg(kGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
