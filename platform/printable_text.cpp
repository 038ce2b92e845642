/*
 * Copies text byte by byte, looking one byte ahead to catch controls encoded in two.
 */
#include "platform/printable_text.h"

#include <cstdio>

namespace platform {
namespace {

void AppendEscaped(unsigned char byte, std::string* out) {
  // Holds a backslash, 'x', two digits and the NUL.
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", byte);
  out->append(hex);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The mask keeps the top three bits: 0x9b gives 0x80 and matches, 0xa0 stays 0xa0 and passes.
    const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
    if (c1) {
      AppendEscaped(byte, &out);
      AppendEscaped(static_cast<unsigned char>(text[++i]), &out);
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendEscaped(byte, &out);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace platform
