// hs-usbhub: a USB hub of simulated terminals in one umockdev testbed, for
// tests of programs that watch the bus while terminals come and go. A
// testbed lives in the process that made it, and a second process cannot
// add to it, so every terminal of a test is plugged here, told by lines on
// standard input (fields separated by tabs):
//
//   plug <port> [--failed-serial-reads N] [--hang COMMAND] <hs-devsim options...>
//                                        a terminal at bus 3, port <port>;
//                                        its first N serial reads stall; it
//                                        stops answering at COMMAND until
//                                        its port's power is cycled; its
//                                        --link-rate, --link-latency and
//                                        --hub time its bulk transfers and
//                                        replies as hs-devsim's link
//   unplug <port>                        pulls its cable
//   detach <port>                        the terminal leaves the bus, but
//                                        its host's transfers stay pending
//   release <port>                       ends the transfers of the terminal
//                                        detached from <port>
//   vanish <port>                        the terminal drops off the bus by
//                                        itself, as unplugged, but stays in
//                                        its socket: a power cycle of the
//                                        port brings it back
//
// A detached terminal's host is held where it has not yet noticed the pull
// while another terminal is plugged into the port. It prints
// "umockdev DIR" at start, then one line per command:
// "plugged <port> <interface path>", "unplugged <port>", "detached <port>",
// "released <port>", "vanished <port>" or "error <port> <reason>". A port whose terminal left by itself (after a
// reboot) can be plugged again. Standard input's end, SIGTERM or SIGINT
// stops every terminal and the hub. Runs under umockdev-wrapper.
//
// The terminals hang from bus 3's root hub (hub_device.h), which a host
// may tell to switch a port's power: off pulls the port's terminal, on
// plugs the same terminal in again (same options, a new address, without
// its --hang). Those lines come unasked: "power <port> off" and
// "power <port> on [<interface path>]". --power-switching says what the
// hub reports: per-port (the default), ganged or none.
#include <poll.h>
#include <umockdev.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime_dir.h"
#include "tests/usb/hub_device.h"
#include "tools/devsim/usb_front.h"

namespace {

constexpr int kBus = 3;
constexpr int kHubPorts = 127;

// What a port's terminal was plugged with, to plug it in again when the
// port's power comes back.
struct Plugged {
  devsim::DeviceOptions options;
  devsim::UsbFrontOptions usb;
  std::string hang;  // the command it stops answering at; empty: none
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

constexpr const char* kUsage =
    "usage: umockdev-wrapper hs-usbhub [--power-switching per-port|ganged|none]\n"
    "  A USB hub of simulated terminals, told by lines on standard input\n"
    "  (fields separated by tabs):\n"
    "    plug <port> [--failed-serial-reads N] [--hang COMMAND] <hs-devsim options...>\n"
    "                                         a terminal at bus 3, port <port>;\n"
    "                                         --link-rate, --link-latency and\n"
    "                                         --hub model its link as hs-devsim's\n"
    "    unplug <port>                        pulls its cable\n"
    "  Prints \"umockdev DIR\", then \"plugged <port> <interface path>\",\n"
    "  \"unplugged <port>\" or \"error <port> <reason>\" per command. The end\n"
    "  of standard input, SIGTERM or SIGINT stops it. The root hub switches\n"
    "  its ports' power as a host asks: \"power <port> off\" and\n"
    "  \"power <port> on [<interface path>]\" say so.\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  hub::PowerSwitching switching = hub::PowerSwitching::kPerPort;
  if (argc != 1 && !(argc == 3 && std::string(argv[1]) == "--power-switching" &&
                     hub::ParseSwitching(argv[2], &switching))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked here and in every thread started later; taken by ppoll below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};  // only to end the wait
  sigaction(SIGTERM, &quiet, nullptr);
  sigaction(SIGINT, &quiet, nullptr);

  UMockdevTestbed* testbed = devsim::SharedTestbed();
  if (testbed == nullptr) {
    std::fprintf(stderr, "hs-usbhub: not running under umockdev's preload (umockdev-wrapper)\n");
    return 1;
  }
  // The hub first: a terminal's parent must be on the bus before it.
  hub::PowerDevice power(kBus, kHubPorts, switching);
  std::string hub_error;
  if (!power.Plug(testbed, &hub_error)) {
    std::fprintf(stderr, "hs-usbhub: the hub: %s\n", hub_error.c_str());
    return 1;
  }
  char* root = umockdev_testbed_get_root_dir(testbed);
  Say(std::string("umockdev ") + root);
  g_free(root);

  std::map<int, std::unique_ptr<devsim::UsbTerminal>> terminals;
  // Terminals that left stay until the hub ends: a host still holding the
  // node of one must keep getting "no device" for it, as from the kernel.
  // A destroyed terminal's handler is gone and umockdev answers "not a
  // device node" (ENOTTY), which libusb takes for a passing I/O error and
  // retries for ever.
  std::vector<std::unique_ptr<devsim::UsbTerminal>> gone;
  std::map<int, std::unique_ptr<devsim::UsbTerminal>> detached;
  std::map<int, Plugged> plugged;    // each port's terminal as last plugged
  std::map<int, Plugged> unpowered;  // pulled by a power-off, back at power-on
  int next_address = 2;              // the hub has 1
  // Plugs a terminal: its interface path, or "error <reason>".
  auto plug = [&](int port, const Plugged& what) -> std::string {
    if (next_address > 127) return "error no bus address left";
    devsim::DeviceOptions options = what.options;
    if (!what.hang.empty()) {
      devsim::Fault hang;
      hang.kind = devsim::FaultKind::kSilence;
      hang.pattern = what.hang;
      options.faults.push_back(hang);
    }
    devsim::UsbFrontOptions usb = what.usb;
    usb.bus = kBus;
    usb.address = next_address++;
    usb.port = port;
    auto terminal = std::make_unique<devsim::UsbTerminal>(options, usb);
    std::string error;
    if (!terminal->Start(testbed, &error)) return "error " + error;
    const std::string path = terminal->InterfacePath();
    terminals[port] = std::move(terminal);
    power.SetConnected(port, true);
    return path;
  };
  auto on_power = [&](const hub::PowerChange& change) {
    const std::string where = " " + std::to_string(change.port);
    if (!change.on) {
      auto it = terminals.find(change.port);
      if (it != terminals.end() && !it->second->Gone()) {
        it->second->Unplug();
        gone.push_back(std::move(it->second));
        terminals.erase(it);
        unpowered[change.port] = plugged[change.port];
      }
      power.SetConnected(change.port, false);
      Say("power" + where + " off");
      return;
    }
    auto back = unpowered.find(change.port);
    if (back == unpowered.end()) {
      Say("power" + where + " on");
      return;
    }
    Plugged again = back->second;
    unpowered.erase(back);
    again.hang.clear();  // a hang lasts until the power is cycled
    const std::string line = plug(change.port, again);
    if (line.starts_with("error")) {
      std::fprintf(stderr, "hs-usbhub: port%s: %s\n", where.c_str(), line.c_str());
      Say("power" + where + " on");
    } else {
      plugged[change.port] = again;
      Say("power" + where + " on " + line);
    }
  };
  std::string pending;
  sigset_t none;
  sigemptyset(&none);
  for (;;) {
    pollfd in[2] = {{STDIN_FILENO, POLLIN, 0}, {power.fd(), POLLIN, 0}};
    // The stop signals are let through only while waiting here.
    if (::ppoll(in, 2, nullptr, &none) < 0) break;
    if (in[1].revents & POLLIN) {
      for (hub::PowerChange change; power.Take(&change);) on_power(change);
    }
    if (!(in[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::vector<std::string> f = Fields(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (f.size() < 2) continue;
      const int port = std::atoi(f[1].c_str());
      const std::string where = " " + f[1];
      if (port < 1 || port > 127) {
        Say("error" + where + " the port is a number from 1 to 127");
        continue;
      }
      auto it = terminals.find(port);
      if (f[0] == "unplug" || f[0] == "detach" || f[0] == "vanish") {
        if (it == terminals.end()) {
          Say("error" + where + " nothing plugged");
          continue;
        }
        if (f[0] == "detach" && detached.count(port)) {
          Say("error" + where + " a detached terminal waits there");
          continue;
        }
        power.SetConnected(port, false);
        if (f[0] != "detach") {
          it->second->Unplug();
          gone.push_back(std::move(it->second));
          // Still in its socket: the power coming back brings it back.
          if (f[0] == "vanish") unpowered[port] = plugged[port];
        } else {
          it->second->Detach();
          detached[port] = std::move(it->second);
        }
        terminals.erase(it);
        Say(f[0] + "ed" + where);
      } else if (f[0] == "release") {
        auto held = detached.find(port);
        if (held == detached.end()) {
          Say("error" + where + " nothing detached");
          continue;
        }
        held->second->Unplug();
        gone.push_back(std::move(held->second));
        detached.erase(held);
        Say("released" + where);
      } else if (f[0] == "plug") {
        if (it != terminals.end() && !it->second->Gone()) {
          Say("error" + where + " a terminal is plugged there");
          continue;
        }
        if (!power.Powered(port)) {
          Say("error" + where + " the port has no power");
          continue;
        }
        if (it != terminals.end()) {
          gone.push_back(std::move(it->second));
          terminals.erase(it);
        }
        Plugged what;
        auto first = f.begin() + 2;
        for (; f.end() - first >= 2; first += 2) {
          if (*first == "--failed-serial-reads") {
            what.usb.failed_serial_reads = std::atoi(first[1].c_str());
          } else if (*first == "--hang") {
            what.hang = first[1];
          } else {
            break;
          }
        }
        bool help = false;
        std::string error;
        if (!devsim::ParseCommandLine(what.options, {first, f.end()}, &help, &error)) {
          Say("error" + where + " " + error);
          continue;
        }
        // A hub's bus is kept where hs-devsim keeps it, so that emulated
        // terminals and simulators (and other hs-usbhub) naming it share it.
        if (!what.options.link.hub.empty() && what.options.device_dir.empty()) {
          what.options.device_dir =
              platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kDevices);
        }
        const std::string line = plug(port, what);
        if (line.starts_with("error")) {
          Say("error" + where + line.substr(5));
          continue;
        }
        plugged[port] = what;
        unpowered.erase(port);
        Say("plugged" + where + " " + line);
      } else {
        Say("error" + where + " unknown command " + f[0]);
      }
    }
  }
  terminals.clear();
  detached.clear();
  gone.clear();
  return 0;
}
