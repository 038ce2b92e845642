// Interface paths: the Windows form that names a USB fastboot interface
// (\\?\usb#vid_18d1&pid_4ee0#SERIAL#{guid}), "tcp:HOST:PORT" paths of
// network devices, and where loopback devices register themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fastboot {

struct UsbInterfacePath {
  uint16_t vid = 0;
  uint16_t pid = 0;
  int interface_number = -1;  // "&mi_XX" of a composite device, else -1
  std::string instance;       // text between the second and third '#'
};

// Parses the Windows form. The fixed parts ("usb#vid_", "&pid_", "&mi_")
// match without regard to case; the "\\?\" or "\\.\" prefix and the
// trailing "#{guid}" are optional. The instance must be a plain name (no
// slash, backslash, "." or ".."), since it becomes a file name in the
// device directory. nullopt for anything else.
std::optional<UsbInterfacePath> ParseUsbInterfacePath(std::string_view path);

struct TcpPath {
  std::string host;
  uint16_t port = 0;
};

// Parses "tcp:HOST" or "tcp:HOST:PORT" ("tcp:" in any case; an IPv6 host in
// brackets). The port defaults to 5554. nullopt when it is no such path.
std::optional<TcpPath> ParseTcpPath(std::string_view path);

// "<vid>_<pid>_<instance>", vid and pid as four lower-case hex digits.
std::string DeviceSocketName(const UsbInterfacePath& path);

// Compares a USB serial number with the instance of a path, without regard
// to case (Windows shows instance ids in upper case).
bool SerialMatches(std::string_view serial, std::string_view instance);

}  // namespace fastboot
