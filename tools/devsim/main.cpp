// hs-devsim: a simulated fastboot terminal on loopback. Prints where it
// listens and a "ready" line, then serves until SIGTERM/SIGINT, the time
// limit or the connection limit.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime_dir.h"
#include "tools/devsim/simulator.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;
constexpr long kPollNanoseconds = 100 * 1000 * 1000;

}  // namespace

int main(int argc, char** argv) {
  devsim::DeviceOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  std::string error;
  if (!devsim::ParseCommandLine(options, args, &help, &error)) {
    std::fprintf(stderr, "hs-devsim: %s\n%s", error.c_str(), devsim::UsageText());
    return kExitUsage;
  }
  if (help) {
    std::fputs(devsim::UsageText(), stdout);
    return kExitOk;
  }
  if (options.device_dir.empty()) {
    options.device_dir = platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kDevices);
  }

  // Signals are taken synchronously by this thread only; the serving
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devsim::Simulator simulator(options);
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "hs-devsim: %s\n", error.c_str());
    return kExitStartFailed;
  }
  if (!simulator.SocketPath().empty()) {
    std::printf("interface %s\n", simulator.InterfacePath().c_str());
  }
  if (options.tcp_port >= 0) std::printf("tcp 127.0.0.1:%u\n", simulator.TcpPort());
  std::printf("ready %s\n", simulator.SocketPath().c_str());
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    timespec slice{0, kPollNanoseconds};
    int sig = sigtimedwait(&stop_signals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (simulator.Finished()) break;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (options.time_limit_seconds > 0 && elapsed >= options.time_limit_seconds) break;
  }
  simulator.Stop();
  devsim::DeviceStats stats = simulator.Stats();
  std::fprintf(stderr, "hs-devsim: stopped after %llu connections, %llu commands, %llu bytes\n",
               static_cast<unsigned long long>(stats.connections),
               static_cast<unsigned long long>(stats.commands),
               static_cast<unsigned long long>(stats.bytes_received));
  return kExitOk;
}
