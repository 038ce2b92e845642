// The power of the hub port a USB terminal hangs from: its place on the bus
// (the physical id "usb-3-1.4") names the hub (bus 3, hub ports 1) and the
// port (4). A hub says in its descriptor how its ports' power is switched;
// only one that switches each port alone lets a single terminal be
// power-cycled without its neighbours. Simulated terminals have no port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/common/status.h"

namespace station {

struct HubPort {
  uint8_t bus = 0;
  std::vector<uint8_t> hub;  // the hub's own port path; empty for a root hub
  uint8_t port = 0;          // the terminal's port on it
  bool operator==(const HubPort&) const = default;
};

// From a USB terminal's physical id; nullopt for any other id.
std::optional<HubPort> HubPortOf(const std::string& physical_id);

// The hub a USB terminal hangs from, as the station groups ports by it:
// "usb-3-1" for the terminal "usb-3-1.4", "usb-3" for one on bus 3's root
// hub; empty for any other id.
std::string UsbHubOf(const std::string& physical_id);

// "port 4 of hub 3-1", "port 2 of bus 3's root hub".
std::string HubPortText(const HubPort& where);

enum class PowerSwitching { kPerPort, kGanged, kNone };
const char* PowerSwitchingName(PowerSwitching switching);  // "per-port", ...

// A seam so that the decision to power-cycle can be tested without a bus.
class PortPower {
 public:
  virtual ~PortPower() = default;
  // How the hub above `where` switches its ports' power.
  virtual StatusOr<PowerSwitching> Switching(const HubPort& where) = 0;
  // Turns the port's power on or off, and checks the hub did.
  virtual Status SetPower(const HubPort& where, bool on) = 0;
};

// Through libusb: the hub class requests over control transfers.
std::unique_ptr<PortPower> UsbPortPower();

}  // namespace station
