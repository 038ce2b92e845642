// INI text with the semantics of the Windows profile functions: parsing for
// lookups (names without regard to case, first match wins) and the in-place
// update that WritePrivateProfileStringA performs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// One parsed INI file, held in memory for repeated lookups.
class Profile {
 public:
  // Parses `text`; never fails. Lines may end in CR LF or LF; lines that
  // begin with ";" (after blanks) are comments; lines before the first
  // section and lines without "=" are ignored.
  static Profile Parse(std::string_view text);

  // The trimmed value of the first `key` of the first `section`, with one
  // pair of matching quotes removed; nullopt when either is missing.
  std::optional<std::string> Find(std::string_view section,
                                  std::string_view key) const;

 private:
  struct Entry {
    std::string key;  // lower case
    std::string value;
  };
  struct Section {
    std::string name;  // lower case
    std::vector<Entry> entries;
  };
  std::vector<Section> sections_;
  // Lower-case name to the first section of that name: a package
  // description has tens of thousands of sections.
  std::unordered_map<std::string, size_t> first_section_;
};

// The file text after setting `key` of `section` to `value` as
// WritePrivateProfileStringA does: the first matching key line is replaced,
// a missing key is added after the last key line of its section, a missing
// section is added at the end. Lines keep their own ends; new lines end in
// CR LF.
std::string UpdateProfileText(std::string_view text, std::string_view section,
                              std::string_view key, std::string_view value);

// Decimal conversion as the profile integer reader does it: leading blanks
// and one sign allowed, reading stops at the first non-digit, no digits gives
// 0; values beyond int saturate.
int ParseDecimal(std::string_view text);

}  // namespace platform
