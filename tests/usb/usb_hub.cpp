// hs-usbhub: a USB hub of simulated terminals in one umockdev testbed, for
// tests of programs that watch the bus while terminals come and go. A
// testbed lives in the process that made it, and a second process cannot
// add to it, so every terminal of a test is plugged here, told by lines on
// standard input (fields separated by tabs):
//
//   plug <port> <hs-devsim options...>   a terminal at bus 3, port <port>
//   unplug <port>                        pulls its cable
//
// It prints "umockdev DIR" at start, then one line per command:
// "plugged <port> <interface path>", "unplugged <port>" or
// "error <port> <reason>". A port whose terminal left by itself (after a
// reboot) can be plugged again. Standard input's end, SIGTERM or SIGINT
// stops every terminal and the hub. Runs under umockdev-wrapper.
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

#include "tools/devsim/usb_front.h"

namespace {

constexpr int kBus = 3;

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
    "usage: umockdev-wrapper hs-usbhub\n"
    "  A USB hub of simulated terminals, told by lines on standard input\n"
    "  (fields separated by tabs):\n"
    "    plug <port> <hs-devsim options...>   a terminal at bus 3, port <port>\n"
    "    unplug <port>                        pulls its cable\n"
    "  Prints \"umockdev DIR\", then \"plugged <port> <interface path>\",\n"
    "  \"unplugged <port>\" or \"error <port> <reason>\" per command. The end\n"
    "  of standard input, SIGTERM or SIGINT stops it.\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 1) {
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
  int next_address = 1;
  std::string pending;
  sigset_t none;
  sigemptyset(&none);
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // The stop signals are let through only while waiting here.
    if (::ppoll(&in, 1, nullptr, &none) < 0) break;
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
      if (f[0] == "unplug") {
        if (it == terminals.end()) {
          Say("error" + where + " nothing plugged");
          continue;
        }
        it->second->Unplug();
        gone.push_back(std::move(it->second));
        terminals.erase(it);
        Say("unplugged" + where);
      } else if (f[0] == "plug") {
        if (it != terminals.end() && !it->second->Gone()) {
          Say("error" + where + " a terminal is plugged there");
          continue;
        }
        if (next_address > 127) {
          Say("error" + where + " no bus address left");
          continue;
        }
        if (it != terminals.end()) {
          gone.push_back(std::move(it->second));
          terminals.erase(it);
        }
        devsim::DeviceOptions options;
        bool help = false;
        std::string error;
        if (!devsim::ParseCommandLine(options, {f.begin() + 2, f.end()}, &help, &error)) {
          Say("error" + where + " " + error);
          continue;
        }
        devsim::UsbFrontOptions usb;
        usb.bus = kBus;
        usb.address = next_address++;
        usb.port = port;
        auto terminal = std::make_unique<devsim::UsbTerminal>(options, usb);
        if (!terminal->Start(testbed, &error)) {
          Say("error" + where + " " + error);
          continue;
        }
        Say("plugged" + where + " " + terminal->InterfacePath());
        terminals[port] = std::move(terminal);
      } else {
        Say("error" + where + " unknown command " + f[0]);
      }
    }
  }
  terminals.clear();
  gone.clear();
  return 0;
}
