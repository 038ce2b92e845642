/*
 * Finds the hub above a port by its place on the bus and asks it, over libusb control transfers,
 * how it switches power or to switch one port. Switching and SetPower each begin with Open, which
 * searches the bus anew and hands back an open Hub that closes itself when the call returns. The
 * libusb context is made by the first Open, kept for later calls and released by the destructor.
 * HubPortOf turns a physical id into the HubPort these calls take.
 */
#include "station/detect/hub_power.h"

#include <libusb.h>

#include <mutex>

#include "fastboot/usb_path.h"

namespace station {
namespace {

constexpr uint8_t kClassHub = 9;
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6;
constexpr uint16_t kPortPower = 8;
// Class requests to the hub itself, and to one of its ports ("other").
// bmRequestType: class requests to the hub itself, and to one of its
// ports ("other"), in and out.
constexpr uint8_t kToHubIn = 0xA0, kToPortIn = 0xA3, kToPortOut = 0x23;
constexpr unsigned kTimeoutMs = 1000;

// A USB 3 hub has a descriptor type of its own and its power bit elsewhere
// in a port's status.
struct HubKind {
  uint16_t descriptor;
  uint16_t power_bit;
};
// bcdUSB is binary-coded decimal, so 0x0210 (USB 2.1) takes the second pair and 0x0320 (USB 3.2)
// the first. The descriptor type sits in the high byte because the request carries type and index
// in one 16-bit value; the index here is 0.
HubKind KindOf(const libusb_device_descriptor& d) {
  return d.bcdUSB >= 0x0300 ? HubKind{0x2A00, 0x0200} : HubKind{0x2900, 0x0100};
}

std::string UsbError(int code) { return libusb_error_name(code); }

class LibusbPortPower : public PortPower {
 public:
  ~LibusbPortPower() override {
    if (context_ != nullptr) libusb_exit(context_);
  }

  StatusOr<PowerSwitching> Switching(const HubPort& where) override {
    Hub hub;
    if (Status opened = Open(where, &hub); !opened.ok()) return opened;
    unsigned char d[71] = {};
    const int n = libusb_control_transfer(hub.handle, kToHubIn, kGetDescriptor, hub.kind.descriptor,
                                          0, d, sizeof d, kTimeoutMs);
    // Byte 2 is the port count and bytes 3 and 4 the characteristics, so five bytes are the least
    // that hold them whole.
    if (n < 5) {
      return Status::Error(HubPortText(where) + ": the hub gives no hub descriptor (" +
                           (n < 0 ? UsbError(n) : "too short") + ")");
    }
    if (where.port > d[2]) {
      return Status::Error(HubPortText(where) + ": the hub has " + std::to_string(d[2]) +
                           " ports");
    }
    // wHubCharacteristics, bits 1:0.
    switch (d[3] & 3) {
      case 0:
        return PowerSwitching::kGanged;
      case 1:
        return PowerSwitching::kPerPort;
      // Values 2 and 3 both mean that the hub switches no power.
      default:
        return PowerSwitching::kNone;
    }
  }

  Status SetPower(const HubPort& where, bool on) override {
    Hub hub;
    if (Status opened = Open(where, &hub); !opened.ok()) return opened;
    const int set = libusb_control_transfer(hub.handle, kToPortOut, on ? kSetFeature : kClearFeature,
                                            kPortPower, where.port, nullptr, 0, kTimeoutMs);
    const std::string what = HubPortText(where) + ": power " + (on ? "on" : "off");
    if (set < 0) return Status::Error(what + ": " + UsbError(set));
    // Some hubs take the request and leave the power as it was.
    unsigned char status[4] = {};
    const int n = libusb_control_transfer(hub.handle, kToPortIn, kGetStatus, 0, where.port,
                                          status, sizeof status, kTimeoutMs);
    if (n < 0) return Status::Error(what + ": its status cannot be read: " + UsbError(n));
    // The status is little-endian: bytes 00 01 make 0x0100, the power bit of a USB 2 hub.
    const bool powered = ((status[0] | status[1] << 8) & hub.kind.power_bit) != 0;
    // The length counts too: a reply under two bytes leaves zeros in the buffer, which would pass
    // for "off" when the port was to be switched off.
    if (n < 2 || powered != on) return Status::Error(what + ": the hub did not switch it");
    return Status::Ok();
  }

 private:
  struct Hub {
    libusb_device_handle* handle = nullptr;
    HubKind kind{};
    ~Hub() {
      if (handle != nullptr) libusb_close(handle);
    }
  };

  // The hub at the place above the port, found on the bus as it is now:
  // the terminal itself may have left.
  Status Open(const HubPort& where, Hub* hub) {
    {
      // Without the lock two first calls could each make a context, and one of them would never be
      // released.
      std::lock_guard<std::mutex> lock(mutex_);
      if (context_ == nullptr && libusb_init(&context_) != 0) {
        context_ = nullptr;
        return Status::Error("libusb cannot start");
      }
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    if (n < 0) return Status::Error("the USB bus cannot be listed: " + UsbError(static_cast<int>(n)));
    libusb_device* found = nullptr;
    // Kept outside the loop because KindOf needs it afterwards; the loop ends at the match, so it
    // still describes the hub found.
    libusb_device_descriptor desc{};
    for (ssize_t i = 0; i < n && found == nullptr; ++i) {
      uint8_t ports[fastboot::kMaxUsbPortDepth];
      const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
      // A root hub has depth 0 and so an empty path, which equals the empty where.hub of a
      // terminal plugged straight into the bus. A negative depth is an error and must be ruled out
      // before the vector is built from it.
      if (libusb_get_bus_number(list[i]) != where.bus || depth < 0 ||
          std::vector<uint8_t>(ports, ports + depth) != where.hub ||
          libusb_get_device_descriptor(list[i], &desc) != 0 || desc.bDeviceClass != kClassHub) {
        continue;
      }
      found = list[i];
    }
    int opened = LIBUSB_ERROR_NOT_FOUND;
    if (found != nullptr) opened = libusb_open(found, &hub->handle);
    // An open handle holds its own reference to the device, so the list can go now; after this,
    // found is only compared with null.
    libusb_free_device_list(list, 1);
    if (found == nullptr) return Status::Error(HubPortText(where) + ": no hub there");
    if (opened != 0) {
      hub->handle = nullptr;
      return Status::Error(HubPortText(where) + ": the hub cannot be opened: " + UsbError(opened));
    }
    hub->kind = KindOf(desc);
    return Status::Ok();
  }

  std::mutex mutex_;
  libusb_context* context_ = nullptr;
};

}  // namespace

// "usb-3-1.4" parses to bus 3 and ports 1, 4: the last port is the terminal's, the rest is the
// hub's path. "usb-3-2" leaves that path empty, the root hub. Taking the last port relies on a
// parsed place having at least one.
std::optional<HubPort> HubPortOf(const std::string& physical_id) {
  constexpr std::string_view kPrefix = "usb-";
  if (!physical_id.starts_with(kPrefix)) return std::nullopt;
  const std::optional<fastboot::UsbLocation> place =
      fastboot::ParseUsbLocation(std::string_view(physical_id).substr(kPrefix.size()));
  if (!place) return std::nullopt;
  HubPort where;
  where.bus = place->bus;
  where.hub.assign(place->ports.begin(), place->ports.end() - 1);
  where.port = place->ports.back();
  return where;
}

std::string UsbHubOf(const std::string& physical_id) {
  const std::optional<HubPort> where = HubPortOf(physical_id);
  if (!where) return "";
  if (where->hub.empty()) return "usb-" + std::to_string(where->bus);
  return "usb-" + fastboot::UsbLocationText({where->bus, where->hub});
}

std::string HubPortText(const HubPort& where) {
  const std::string port = "port " + std::to_string(where.port) + " of ";
  if (where.hub.empty()) return port + "bus " + std::to_string(where.bus) + "'s root hub";
  return port + "hub " + fastboot::UsbLocationText({where.bus, where.hub});
}

const char* PowerSwitchingName(PowerSwitching switching) {
  switch (switching) {
    case PowerSwitching::kPerPort:
      return "per-port";
    case PowerSwitching::kGanged:
      return "ganged";
    case PowerSwitching::kNone:
      return "none";
  }
  return "?";
}

std::unique_ptr<PortPower> UsbPortPower() { return std::make_unique<LibusbPortPower>(); }

}  // namespace station
