#include "station/common/unit_label.h"

namespace station {
namespace {

// The length of the UTF-8 sequence `text` holds at `i`, 0 when none does
// (a stray continuation byte, a cut or overlong sequence).
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > text.size() || (n == 2 && c < 0xc2)) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  if (n == 3 && c == 0xe0 && byte(i + 1) < 0xa0) return 0;  // overlong
  if (n == 4 && (c > 0xf4 || (c == 0xf0 && byte(i + 1) < 0x90))) return 0;
  return n;
}

}  // namespace

StatusOr<std::string> CheckLabel(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return Status::Error("a label is 1 or more characters");
  const std::string label = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
  if (label.size() > kMaxLabelBytes) {
    return Status::Error("a label is at most " + std::to_string(kMaxLabelBytes) + " bytes");
  }
  for (size_t i = 0; i < label.size();) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    if (c < 0x20 || c == 0x7f) return Status::Error("a label holds no control characters");
    const size_t n = Utf8Length(label, i);
    if (n == 0) return Status::Error("a label is UTF-8 text");
    // U+0080 to U+009F, the other controls.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(label[i + 1]) < 0xa0) {
      return Status::Error("a label holds no control characters");
    }
    i += n;
  }
  return label;
}

}  // namespace station
