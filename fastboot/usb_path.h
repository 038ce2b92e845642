// Interface paths: the Windows form that names a USB fastboot interface
// (\\?\usb#vid_18d1&pid_4ee0#SERIAL#{guid}), "tcp:HOST:PORT" paths of
// network devices, and where loopback devices register themselves.
//
// A path carries device text (the serial number) to the worker's command
// line, where a comma ends the path, and to the device directory, where it
// names a socket. So the serial stands in the path percent-escaped (every
// byte outside A-Z a-z 0-9 '-' '_' '.' as %XX), and a station that knows
// the terminal's place on the bus adds it as a field of its own:
//
//   \\?\usb#vid_18d1&pid_4ee0#VICTIM%2C0%2C1%2C9#loc_3-1.4#{a5dcbf10-...}
//
// Serials of letters, digits, '-', '_' and '.' read as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fastboot {

// A USB device's physical place: its bus number and the port numbers from
// the root hub down (libusb_get_port_numbers), at most 7 of them.
struct UsbLocation {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
  bool operator==(const UsbLocation&) const = default;
};

inline constexpr size_t kMaxUsbPortDepth = 7;

// "<bus>-<port>[.<port>...]" in decimal, as Linux names the device in sysfs
// ("3-1.4"); the station's physical id is "usb-" and this text.
std::string UsbLocationText(const UsbLocation& location);
// Reads that text back: bus and ports 1..255, one to seven ports, nothing
// else. nullopt for anything else.
std::optional<UsbLocation> ParseUsbLocation(std::string_view text);

struct UsbInterfacePath {
  uint16_t vid = 0;
  uint16_t pid = 0;
  int interface_number = -1;  // "&mi_XX" of a composite device, else -1
  std::string instance;       // text between the second and third '#', as written
  // "#loc_<bus>-<ports>" right after the instance: the device at exactly
  // that place is meant, and no other.
  std::optional<UsbLocation> location = std::nullopt;

  // The serial number the instance names: the instance with every %XX
  // decoded (a '%' without two hex digits after it stays as it is).
  std::string Serial() const;
};

// Parses the Windows form. The fixed parts ("usb#vid_", "&pid_", "&mi_",
// "#loc_") match without regard to case; the "\\?\" or "\\.\" prefix and
// the trailing "#{guid}" are optional. The instance must be a plain name
// (no slash, backslash, "." or "..") whose every '%' starts a %XX escape;
// a "#loc_" field must be a whole location. nullopt for anything else.
std::optional<UsbInterfacePath> ParseUsbInterfacePath(std::string_view path);

// A serial number as the instance of a path: every byte outside A-Z a-z
// 0-9 '-' '_' '.' as %XX (upper-case hex), and "." or ".." wholly escaped,
// so that the result holds no ',', '#', '&', '%', '/', '\', '=', '@',
// blank, control character or byte above 0x7e, and is never "." or "..".
std::string EscapeInstance(std::string_view serial);
// The strict inverse for a path's instance: nullopt when a '%' is not
// followed by two hex digits.
std::optional<std::string> UnescapeInstance(std::string_view instance);

// "\\?\usb#vid_<vid>&pid_<pid>#<escaped serial>[#loc_<place>]#{a5dcbf10-...}",
// vid and pid as four lower-case hex digits.
std::string UsbInterfacePathFor(uint16_t vid, uint16_t pid, std::string_view serial,
                                const std::optional<UsbLocation>& location = std::nullopt);

struct TcpPath {
  std::string host;
  uint16_t port = 0;
};

// Parses "tcp:HOST" or "tcp:HOST:PORT" ("tcp:" in any case; an IPv6 host in
// brackets). The port defaults to 5554. nullopt when it is no such path.
std::optional<TcpPath> ParseTcpPath(std::string_view path);

// "<vid>_<pid>_<serial>", vid and pid as four lower-case hex digits and the
// serial decoded from the instance: a simulated terminal registers under
// its serial number as it is.
std::string DeviceSocketName(uint16_t vid, uint16_t pid, std::string_view serial);
std::string DeviceSocketName(const UsbInterfacePath& path);

struct SocketDevice {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;
};

// Reads a name DeviceSocketName made; nullopt for any other name in the
// device directory (hidden names, other files, upper-case hex).
std::optional<SocketDevice> ParseDeviceSocketName(std::string_view name);

// Beside a simulated terminal's socket `socket_name`, the hidden file that
// names the hub it shares with other terminals (16 lower-case hex digits,
// a hash of the hub's name: the name itself never reaches a reader). Empty
// when the name would not fit a folder entry: that terminal names no hub.
std::string DeviceHubFileName(std::string_view socket_name);

// Whether a serial number can be the end of a socket name in the device
// directory: not empty, no '/' or NUL, and the whole name within NAME_MAX.
bool SerialCanNameSocket(std::string_view serial);

// Compares a USB serial number with the serial a path names (decoded),
// without regard to case (Windows shows instance ids in upper case).
bool SerialMatches(std::string_view serial, std::string_view wanted);

// A USB string descriptor's text (UTF-16LE, after the 2-byte header) as
// UTF-8; an unpaired surrogate becomes U+FFFD and an odd last byte is
// dropped.
std::string Utf8FromUtf16Le(const uint8_t* data, size_t bytes);

}  // namespace fastboot
