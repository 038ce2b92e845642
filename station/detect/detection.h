// detect/: terminals in fastboot mode arriving and leaving. It may include
// common/, the platform layer and the fastboot client's path rules; run/
// and doctor/ include it.
//
// Simulated terminals appear as sockets in the device directory (watched with
// inotify, named as fastboot's DeviceSocketName names them); real ones
// through libusb hot-plug, filtered by the fastboot interface the worker
// would open (fastboot::FindFastbootInterface) and the settings' VID/PID
// list. Both give the same event: a physical id for the port map and the
// interface path the worker opens. hub_power.h switches the power of the
// hub port a USB terminal hangs from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fastboot/usb_path.h"

namespace station {

struct DeviceEvent {
  bool arrived = false;
  std::string physical_id;     // "sim-<serial>" or "usb-<bus>-<port path>"
  // \\?\usb#vid_V&pid_P#SERIAL#{guid}, the serial percent-escaped; a USB
  // terminal's with "#loc_<bus>-<port path>" before the class
  std::string interface_path;
  std::string serial;  // as the terminal reported it: device text
  // The hub it shares with other terminals on arrival: "usb-3-1" (the
  // parent of its place), "sim-hub-<16 hex digits>" (the hub a simulator
  // named beside its socket); empty when it shares none that is known.
  std::string hub;
};

// The hub of the simulated terminal registered as `name` in `dir`, read from
// the file beside its socket (fastboot::DeviceHubFileName) and checked: a
// regular file holding 16 lower-case hex digits. Empty for anything else.
std::string SimulatedHubOf(const std::string& dir, const std::string& name);

// "\\?\usb#vid_<vid>&pid_<pid>#<escaped serial>[#loc_<place>]#{a5dcbf10-...}"
// (fastboot/usb_path.h): no serial can split the worker's command line.
std::string InterfacePathFor(uint16_t vid, uint16_t pid, const std::string& serial,
                             const std::optional<fastboot::UsbLocation>& location = std::nullopt);

// The device directory, watched with inotify.
class SimulatedDetector {
 public:
  ~SimulatedDetector();
  // Watches `dir` (created with mode 0700 when missing) and reports the
  // terminals already there as arrivals. False with a reason on failure.
  bool Start(const std::string& dir, std::vector<DeviceEvent>* initial, std::string* error);
  int fd() const { return fd_; }
  // Reads what inotify reported; call when fd() is readable.
  std::vector<DeviceEvent> Read();

 private:
  std::vector<DeviceEvent> Rescan();
  DeviceEvent Event(bool arrived, const std::string& name) const;

  std::string dir_;
  int fd_ = -1;
  std::set<std::string> present_;  // entry names
};

// libusb hot-plug on a thread of its own; events go to `sink`, which must be
// safe to call from that thread.
class UsbDetector {
 public:
  using Sink = std::function<void(DeviceEvent)>;
  UsbDetector(std::vector<std::pair<uint16_t, uint16_t>> vidpid, Sink sink);
  ~UsbDetector();  // stops the thread
  // False with a reason when libusb or its hot-plug support is missing.
  bool Start(std::string* error);

  struct State;  // shared with libusb's callback

 private:
  std::unique_ptr<State> state_;
};

}  // namespace station
