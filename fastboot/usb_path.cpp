// Parsing of interface paths, the escaping of the serial numbers they
// carry, and the names of loopback devices in the device directory.
#include "fastboot/usb_path.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "fastboot/protocol_constants.h"
#include "platform/percent_escape.h"

namespace fastboot {
namespace {

// Removes the prefix from `text` on a match and leaves `text` as it was otherwise, so a caller can
// try one form after another. The casts are needed because std::tolower is undefined for negative
// char values.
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
    // For "18d1" the result grows as 0x1, 0x18, 0x18d, 0x18d1. Callers here ask for 2 or 4 digits;
    // more than 8 would not fit a 32-bit unsigned.
    result = result * 16 +
             (std::isdigit(static_cast<unsigned char>(c))
                  ? static_cast<unsigned>(c - '0')
                  : static_cast<unsigned>(std::tolower(c) - 'a' + 10));
  }
  // Reached when the digits are all good, so a failure changes neither `text` nor `*value`.
  text.remove_prefix(digits);
  *value = result;
  return true;
}

// Accepts what can stand as a single folder entry. A NUL is refused because a C file call would
// end the name there.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The ranges are spelled out so that the answer does not depend on the locale, as std::isalnum
// would. '%' is not among them, so a '%' in a serial is escaped too and decoding stays
// unambiguous.
bool IsSafeInstanceByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

// Decimal 1..255 without a sign or leading zero; stops at anything else.
bool ConsumeSmallNumber(std::string_view& text, uint8_t* value) {
  size_t digits = 0;
  unsigned result = 0;
  // The fourth digit is read just to see that the number is too long: "1234" fails instead of
  // giving 123 with "4" left over.
  while (digits < text.size() && digits < 4 &&
         std::isdigit(static_cast<unsigned char>(text[digits]))) {
    result = result * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  // The test for no digits comes first, as text[0] may not exist. A leading '0' rules out both
  // zero itself and forms such as "03", so each number has one spelling.
  if (digits == 0 || digits > 3 || text[0] == '0' || result > 255) return false;
  text.remove_prefix(digits);
  *value = static_cast<uint8_t>(result);
  return true;
}

constexpr const char* kUsbClassGuid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr size_t kSocketPrefixSize = 10;  // "vvvv_pppp_"

}  // namespace

std::string UsbLocationText(const UsbLocation& location) {
  std::string text = std::to_string(location.bus) + "-";
  for (size_t i = 0; i < location.ports.size(); ++i) {
    // Bus 3 with ports 1 and 4 gives "3-1.4". Without ports the text would be "3-", which
    // ParseUsbLocation refuses.
    text += (i ? "." : "") + std::to_string(location.ports[i]);
  }
  return text;
}

std::optional<UsbLocation> ParseUsbLocation(std::string_view text) {
  UsbLocation location;
  if (!ConsumeSmallNumber(text, &location.bus) || text.empty() || text.front() != '-') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  // Each round needs a port and then either the end or a dot. After a dot the next round needs
  // another port, so "3-2." fails.
  for (;;) {
    uint8_t port = 0;
    if (!ConsumeSmallNumber(text, &port)) return std::nullopt;
    location.ports.push_back(port);
    if (location.ports.size() > kMaxUsbPortDepth) return std::nullopt;
    if (text.empty()) return location;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

std::string UsbInterfacePath::Serial() const {
  // The lenient decoding keeps a stray '%', which matters for a path object filled by hand;
  // ParseUsbInterfacePath has already refused one in text it parsed.
  return platform::PercentDecode(instance, false).value_or("");
}

std::string EscapeInstance(std::string_view serial) {
  // A dot is a plain byte to IsSafeInstanceByte, so these two serials would pass unchanged and
  // IsPlainName would refuse the path. With no byte accepted, ".." becomes "%2E%2E".
  if (serial == "." || serial == "..") {
    return platform::PercentEscape(serial, [](unsigned char) { return false; });
  }
  return platform::PercentEscape(serial, IsSafeInstanceByte);
}

std::optional<std::string> UnescapeInstance(std::string_view instance) {
  return platform::PercentDecode(instance, true);
}

std::string UsbInterfacePathFor(uint16_t vid, uint16_t pid, std::string_view serial,
                                const std::optional<UsbLocation>& location) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vid, pid);
  std::string path = std::string("\\\\?\\usb#") + ids + "#" + EscapeInstance(serial);
  // The place has to stand directly after the instance, the one position where
  // ParseUsbInterfacePath looks for it.
  if (location) path += "#loc_" + UsbLocationText(*location);
  return path + "#" + kUsbClassGuid;
}

std::optional<UsbInterfacePath> ParseUsbInterfacePath(std::string_view path) {
  // Neither prefix is required: a failed attempt leaves the path untouched, so parsing goes on
  // from "usb#" either way.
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
  const size_t end = path.find('#');
  result.instance = std::string(path.substr(0, end));
  // Both checks see the text as written, so "a%2Fb" passes although its serial holds a slash.
  // Whoever makes a file name from the decoded serial needs SerialCanNameSocket.
  if (!IsPlainName(result.instance) || !UnescapeInstance(result.instance)) return std::nullopt;
  if (end == std::string_view::npos) return result;
  path.remove_prefix(end + 1);
  // A field here that is not a place, such as the class guid, is skipped along with whatever
  // follows it. One that starts with "loc_" must parse whole, so a damaged place is refused
  // instead of matching a device anywhere.
  if (ConsumePrefixNoCase(path, "loc_")) {
    result.location = ParseUsbLocation(path.substr(0, path.find('#')));
    if (!result.location) return std::nullopt;
  }
  return result;
}

std::optional<TcpPath> ParseTcpPath(std::string_view path) {
  if (!ConsumePrefixNoCase(path, "tcp:") || path.empty()) return std::nullopt;
  TcpPath result;
  result.port = kDefaultTcpPort;
  std::string_view port_text;
  if (path.front() == '[') {
    // Brackets keep the colons of an IPv6 host apart from the one before the port. A closing
    // bracket at index 1 means "[]", an empty host.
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
    // The first colon splits host and port, so an IPv6 host without brackets fails: "fe80::1"
    // leaves ":1" as the port, which is not a number.
    const size_t colon = path.find(':');
    result.host = std::string(path.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = path.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (result.host.empty()) return std::nullopt;
  }
  // Empty now means that no port was written, since "host:" has already been refused, and the
  // default stands.
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long run of digits stops here before it can overflow:
      // "65536" fails at its fifth digit.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    result.port = static_cast<uint16_t>(port);
  }
  return result;
}

std::string DeviceSocketName(uint16_t vid, uint16_t pid, std::string_view serial) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x_%04x_", vid, pid);
  return ids + std::string(serial);
}

std::string DeviceSocketName(const UsbInterfacePath& path) {
  return DeviceSocketName(path.vid, path.pid, path.Serial());
}

std::optional<SocketDevice> ParseDeviceSocketName(std::string_view name) {
  const auto hex4 = [](std::string_view s, uint16_t* value) {
    // This also keeps std::stoul from throwing: callers pass exactly four characters, and after
    // this test they are all hex digits.
    if (s.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    *value = static_cast<uint16_t>(std::stoul(std::string(s), nullptr, 16));
    return true;
  };
  SocketDevice device;
  // The length test must come first, because it makes indexes 4, 9 and 10 valid. It also demands
  // at least one byte of serial after the ten-byte prefix.
  if (name.size() <= kSocketPrefixSize || name[4] != '_' || name[9] != '_' ||
      name[kSocketPrefixSize] == '.' || !hex4(name.substr(0, 4), &device.vid) ||
      !hex4(name.substr(5, 4), &device.pid)) {
    return std::nullopt;
  }
  device.serial = name.substr(kSocketPrefixSize);
  return device;
}

std::string DeviceHubFileName(std::string_view socket_name) {
  constexpr std::string_view kPrefix = ".hubof-";
  // The prefix takes 7 bytes, so with a NAME_MAX of 255 a socket name of up to 248 bytes fits.
  if (socket_name.empty() || kPrefix.size() + socket_name.size() > NAME_MAX) return "";
  return std::string(kPrefix) + std::string(socket_name);
}

bool SerialCanNameSocket(std::string_view serial) {
  return !serial.empty() &&
         serial.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         kSocketPrefixSize + serial.size() <= NAME_MAX;
}

bool SerialMatches(std::string_view serial, std::string_view wanted) {
  // Equal lengths turn the prefix comparison below into a comparison of the whole serial, so "ABC"
  // does not match "ABC1".
  if (serial.size() != wanted.size()) return false;
  std::string_view rest = serial;
  return ConsumePrefixNoCase(rest, wanted);
}

std::string Utf8FromUtf16Le(const uint8_t* data, size_t bytes) {
  std::string out;
  auto put = [&out](uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  };
  const size_t units = bytes / 2;
  for (size_t i = 0; i < units; ++i) {
    // The low byte comes first: bytes 3D D8 give 0xD83D.
    const uint32_t unit = data[2 * i] | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      const uint32_t low = data[2 * i + 2] | (static_cast<uint32_t>(data[2 * i + 3]) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        // For 0xD83D 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, which put writes as F0 9F
        // 98 80. The extra step of `i` then passes over the second unit of the pair.
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate left here has no partner and no valid UTF-8 form of its own. The unit after it
    // is still read by itself in the next round.
    put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

}  // namespace fastboot
