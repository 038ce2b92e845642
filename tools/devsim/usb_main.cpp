// hs-usbsim: the simulated terminal as a USB device in a umockdev testbed,
// for programs that use libusb. Runs under umockdev-wrapper; takes the
// options of hs-devsim and a few of its own, prints the interface path,
// the testbed folder ("umockdev DIR": a process started with
// LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=DIR sees the
// terminal) and "ready", then serves until SIGTERM/SIGINT or the time limit.
#include <umockdev.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/devsim/stop_signals.h"
#include "tools/devsim/usb_front.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

constexpr const char* kUsbUsage =
    "USB options (before the device options):\n"
    "  --no-scatter-gather    libusb then moves bulk data in 16 KiB transfers\n"
    "  --link-rate MB/S       model a link of this rate (default: instant)\n"
    "  --link-latency US      and this cost per transfer, in microseconds\n";

// Takes the USB options out of `args`. False with a message for a bad one.
bool TakeUsbOptions(std::vector<std::string>& args, devsim::UsbFrontOptions& usb,
                    std::string* error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--hub") {
      // This front's --link-rate and --link-latency are its own timing,
      // not the link a hub's terminals share.
      *error = "--hub is for the terminals of hs-usbhub";
      return false;
    } else if (a == "--no-scatter-gather") {
      usb.scatter_gather = false;
    } else if (a == "--link-rate" || a == "--link-latency") {
      char* end = nullptr;
      double value = i + 1 < args.size() ? std::strtod(args[i + 1].c_str(), &end) : -1;
      if (end == nullptr || *end != '\0' || value < 0) {
        *error = a + " needs a number";
        return false;
      }
      ++i;
      if (a == "--link-rate") {
        usb.timing.bytes_per_second = value * 1e6;
      } else {
        usb.timing.per_transfer = std::chrono::microseconds(static_cast<long>(value));
      }
    } else {
      rest.push_back(a);
    }
  }
  args = rest;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  devsim::DeviceOptions options;
  devsim::UsbFrontOptions usb;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  std::string error;
  if (!TakeUsbOptions(args, usb, &error) ||
      !devsim::ParseCommandLine(options, args, &help, &error)) {
    std::fprintf(stderr, "hs-usbsim: %s\n%s%s", error.c_str(), kUsbUsage, devsim::UsageText());
    return kExitUsage;
  }
  if (help) {
    std::printf("%s%s", kUsbUsage, devsim::UsageText());
    return kExitOk;
  }

  const devsim::StopSignals stop_signals;

  UMockdevTestbed* testbed = devsim::SharedTestbed();
  devsim::UsbTerminal terminal(options, usb);
  if (!terminal.Start(testbed, &error)) {
    std::fprintf(stderr, "hs-usbsim: %s\n", error.c_str());
    return kExitStartFailed;
  }
  char* root = umockdev_testbed_get_root_dir(testbed);
  std::printf("interface %s\numockdev %s\nready %s\n", terminal.InterfacePath().c_str(), root,
              terminal.DeviceNode().c_str());
  g_free(root);
  std::fflush(stdout);

  stop_signals.Wait(options.time_limit_seconds, nullptr);
  terminal.Stop();
  devsim::PrintStopped("hs-usbsim", "sessions", terminal.Stats());
  return kExitOk;
}
