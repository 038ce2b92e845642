/*
 * Decodes in one pass from left to right, using a digit lookup that returns -1 for anything but
 * hex.
 */
#include "platform/percent_escape.h"

namespace platform {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is no escape.
    const bool escape = text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                        HexValue(text[i + 2]) >= 0;
    if (escape) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      // Skipping the digits keeps decoded bytes from being decoded again: "%2541" gives "%41".
      i += 2;
    } else if (text[i] == '%' && strict) {
      return std::nullopt;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace platform
