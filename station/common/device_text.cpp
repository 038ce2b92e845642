#include "station/common/device_text.h"

#include <cstdio>

namespace station {
namespace {

std::string Escaped(std::string_view text, std::string_view also) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || also.find(ch) != std::string_view::npos) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string EscapedDeviceText(std::string_view text) { return Escaped(text, ""); }

std::string QuotedDeviceText(std::string_view text) {
  return "\"" + Escaped(text, "\"\\") + "\"";
}

}  // namespace station
