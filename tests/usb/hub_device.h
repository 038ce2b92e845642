// The hub the emulated terminals hang from: bus 3's root hub (sysfs usb3,
// node /dev/bus/usb/003/001, class 9), so a terminal at sysfs 3-<port> is
// its port <port> to libusb. It answers the hub class requests a host
// sends over usbfs control transfers: the hub descriptor (whose
// characteristics say how its ports' power is switched), the status of the
// hub and of a port, and setting and clearing a port's features, of which
// only PORT_POWER acts. A port whose power goes off or on is reported to
// the owner through a pipe (umockdev's thread answers the requests; the
// terminals are plugged and pulled on the owner's thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace hub {

enum class PowerSwitching { kPerPort, kGanged, kNone };

// "per-port", "ganged", "none".
bool ParseSwitching(const std::string& text, PowerSwitching* out);

// One change of a port's power, as read from PowerDevice::fd().
struct PowerChange {
  int port = 0;
  bool on = false;
};

class PowerDevice {
 public:
  PowerDevice(int bus, int ports, PowerSwitching switching);
  ~PowerDevice();
  PowerDevice(const PowerDevice&) = delete;
  PowerDevice& operator=(const PowerDevice&) = delete;

  // Adds the hub to the testbed (before any terminal). False with a reason.
  bool Plug(UMockdevTestbed* testbed, std::string* error);

  // Readable when a port's power changed; Take reads one change.
  int fd() const;
  bool Take(PowerChange* change);

  // Whether the port has power now; what a terminal plugged there needs.
  bool Powered(int port) const;
  // A terminal is attached to the port (its GET_STATUS connection bit).
  void SetConnected(int port, bool connected);

  class Handler;

 private:
  std::unique_ptr<Handler> handler_;
};

}  // namespace hub
