// Fuzzes the profile reader and the in-place profile update on arbitrary
// INI text: lookups never fail, and after an update the key reads back as
// the value that was written.
//   input: section, key and value separated by NUL bytes, then the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace {

// Names and values the update can write so that a reader finds them again:
// one line, no blanks at the ends, no quotes around, no "=" or "]" where
// they would end the name.
bool Writable(std::string_view text, std::string_view forbidden) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t') {
    return false;
  }
  if (text.front() == '"' || text.front() == '\'' || text.front() == ';' || text.front() == '[') {
    return false;
  }
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0' || forbidden.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  std::string_view rest = input;
  for (std::string_view& part : parts) {
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return 0;
    part = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
  }
  const auto [section, key, value] = parts;

  const platform::Profile before = platform::Profile::Parse(rest);
  before.Find(section, key);
  platform::ParseDecimal(value);

  const std::string updated = platform::UpdateProfileText(rest, section, key, value);
  if (!Writable(section, "]") || !Writable(key, "=") || !Writable(value, "")) return 0;
  const auto found = platform::Profile::Parse(updated).Find(section, key);
  if (!found || *found != value) __builtin_trap();
  return 0;
}
