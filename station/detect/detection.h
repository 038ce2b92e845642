// detect/: terminals in fastboot mode arriving and leaving. It may include
// common/, the platform layer and the fastboot client's path rules; run/
// and doctor/ include it.
//
// Simulated terminals appear as sockets in the device directory (watched with
// inotify); real ones through libusb hot-plug, filtered by the fastboot
// interface (class ff, subclass 42, protocol 03) and the settings' VID/PID
// list. Both give the same event: a physical id for the port map and the
// interface path the worker opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace station {

struct DeviceEvent {
  bool arrived = false;
  std::string physical_id;     // "sim-<instance>" or "usb-<bus>-<port path>"
  std::string interface_path;  // \\?\usb#vid_V&pid_P#SERIAL#{guid}
  std::string serial;
};

// "\\?\usb#vid_<vid>&pid_<pid>#<serial>#{a5dcbf10-...}".
std::string InterfacePathFor(uint16_t vid, uint16_t pid, const std::string& serial);

// Reads a device-directory entry name "<vvvv>_<pppp>_<instance>"; false for
// anything else (hidden names, other files).
bool ParseDeviceName(const std::string& name, uint16_t* vid, uint16_t* pid,
                     std::string* instance);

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
