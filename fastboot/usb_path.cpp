// Parsing of interface paths and the location of the device directory.
#include "fastboot/usb_path.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "fastboot/protocol_constants.h"

namespace fastboot {
namespace {

bool ConsumePrefixNoCase(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  text.remove_prefix(prefix.size());
  return true;
}

// Exactly `digits` hexadecimal digits.
bool ConsumeHex(std::string_view& text, size_t digits, unsigned* value) {
  if (text.size() < digits) return false;
  unsigned result = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    result = result * 16 +
             (std::isdigit(static_cast<unsigned char>(c))
                  ? static_cast<unsigned>(c - '0')
                  : static_cast<unsigned>(std::tolower(c) - 'a' + 10));
  }
  text.remove_prefix(digits);
  *value = result;
  return true;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::optional<UsbInterfacePath> ParseUsbInterfacePath(std::string_view path) {
  if (!ConsumePrefixNoCase(path, "\\\\?\\")) ConsumePrefixNoCase(path, "\\\\.\\");
  UsbInterfacePath result;
  unsigned vid = 0;
  unsigned pid = 0;
  if (!ConsumePrefixNoCase(path, "usb#vid_") || !ConsumeHex(path, 4, &vid) ||
      !ConsumePrefixNoCase(path, "&pid_") || !ConsumeHex(path, 4, &pid)) {
    return std::nullopt;
  }
  result.vid = static_cast<uint16_t>(vid);
  result.pid = static_cast<uint16_t>(pid);
  if (ConsumePrefixNoCase(path, "&mi_")) {
    unsigned mi = 0;
    if (!ConsumeHex(path, 2, &mi)) return std::nullopt;
    result.interface_number = static_cast<int>(mi);
  }
  if (path.empty() || path.front() != '#') return std::nullopt;
  path.remove_prefix(1);
  result.instance = std::string(path.substr(0, path.find('#')));
  if (!IsPlainName(result.instance)) return std::nullopt;
  return result;
}

std::optional<TcpPath> ParseTcpPath(std::string_view path) {
  if (!ConsumePrefixNoCase(path, "tcp:") || path.empty()) return std::nullopt;
  TcpPath result;
  result.port = kDefaultTcpPort;
  std::string_view port_text;
  if (path.front() == '[') {
    const size_t close = path.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    result.host = std::string(path.substr(1, close - 1));
    path.remove_prefix(close + 1);
    if (!path.empty()) {
      if (path.front() != ':') return std::nullopt;
      port_text = path.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = path.find(':');
    result.host = std::string(path.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = path.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (result.host.empty()) return std::nullopt;
  }
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    result.port = static_cast<uint16_t>(port);
  }
  return result;
}

std::string DeviceSocketName(const UsbInterfacePath& path) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x_%04x_", path.vid, path.pid);
  return ids + path.instance;
}

bool SerialMatches(std::string_view serial, std::string_view instance) {
  if (serial.size() != instance.size()) return false;
  std::string_view rest = serial;
  return ConsumePrefixNoCase(rest, instance);
}

}  // namespace fastboot
