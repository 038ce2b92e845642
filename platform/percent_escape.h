// Percent escapes (%XX) for device text that must stand whole inside a
// text with a grammar of its own: an interface path on a command line, a
// key of an INI line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Every byte for which `keep` is false becomes %XX (upper-case hex).
template <typename Keep>
std::string PercentEscape(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Every %XX (hex digits in either case) as its byte. A '%' that starts no
// %XX fails when `strict`, and stays as it is otherwise.
std::optional<std::string> PercentDecode(std::string_view text, bool strict);

}  // namespace platform
