// hs-devsim: a simulated fastboot terminal on loopback. Prints where it
// listens and a "ready" line, then serves until SIGTERM/SIGINT, the time
// limit or the connection limit.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime_dir.h"
#include "tools/devsim/simulator.h"
#include "tools/devsim/stop_signals.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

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

  // Set up before Start, so it is in place by the time a script sees the ready line.
  const devsim::StopSignals stop_signals;

  devsim::Simulator simulator(options);
  // Start also validates the options as a set, so running with none at all exits 1, not 2.
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "hs-devsim: %s\n", error.c_str());
    return kExitStartFailed;
  }
  if (!simulator.SocketPath().empty()) {
    std::printf("interface %s\n", simulator.InterfacePath().c_str());
  }
  // Port 0 lets the kernel choose, so the bound port is printed, not the option.
  if (options.tcp_port >= 0) std::printf("tcp 127.0.0.1:%u\n", simulator.TcpPort());
  std::printf("ready %s\n", simulator.SocketPath().c_str());
  // A piped stdout is fully buffered; unflushed, the ready line would not reach a waiting script.
  std::fflush(stdout);

  // Finished also turns true when a device on the bus reboots and stays away.
  stop_signals.Wait(options.time_limit_seconds, [&] { return simulator.Finished(); });
  // Joins the serving thread, so the counts printed next are final.
  simulator.Stop();
  devsim::PrintStopped("hs-devsim", "connections", simulator.Stats());
  return kExitOk;
}
