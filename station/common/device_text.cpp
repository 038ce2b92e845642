#include "station/common/device_text.h"

#include "platform/printable_text.h"

namespace station {

std::string EscapedDeviceText(std::string_view text) { return platform::EscapeControls(text); }

std::string QuotedDeviceText(std::string_view text) {
  // '"' and '\' first, so that the escapes added below stay unambiguous.
  std::string plain;
  plain.reserve(text.size());
  for (const char c : text) {
    if (c == '"') plain += "\\x22";
    else if (c == '\\') plain += "\\x5c";
    else plain += c;
  }
  return "\"" + platform::EscapeControls(plain) + "\"";
}

}  // namespace station
