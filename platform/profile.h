// INI text with the semantics of the Windows profile functions: parsing for
// lookups (names without regard to case, first match wins) and the in-place
// update that WritePrivateProfileStringA performs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The largest INI file the profile reader takes. A package description at
// the tables' limits (1000 groups of 20 files, 20,000 file records) takes
// about 2 MB; a larger file is refused, reported and reads as missing, so a
// stray file can never take the worker's memory or time.
inline constexpr size_t kMaxProfileBytes = size_t{16} << 20;

// True when `text` starts with a UTF-16 byte-order mark (FF FE or FE FF).
// The profile reader takes 8-bit text only; such a file is reported and
// reads as missing.
bool StartsWithUtf16Bom(std::string_view text);

// One parsed INI file, held in memory for repeated lookups. A lookup costs
// one hash probe for the section and one within it, whatever the size of
// the file or of the section.
class Profile {
 public:
  // Parses `text` (at most 4 GiB; the file reader's bound is far below);
  // never fails. A UTF-8 byte-order mark at the start is skipped. Lines may end in CR LF or LF; lines that begin with ";" (after
  // blanks) are comments; lines before the first section and lines without
  // "=" are ignored. Parse copies the text; ParseOwned keeps it.
  static Profile Parse(std::string_view text);
  static Profile ParseOwned(std::string text);

  // A section found once for several lookups in it: the first section of
  // that name, or kNoSection.
  using SectionId = uint32_t;
  static constexpr SectionId kNoSection = UINT32_MAX;
  SectionId FindSection(std::string_view section) const;

  // The trimmed value of the first `key` of the section, with one pair of
  // matching quotes removed; nullopt when either is missing. The view stays
  // valid as long as the profile.
  std::optional<std::string_view> FindView(SectionId section, std::string_view key) const;
  std::optional<std::string> Find(std::string_view section, std::string_view key) const {
    const auto value = FindView(FindSection(section), key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // A piece of text_ as offsets: half the size of a view, and a parsed
  // package description holds a hundred thousand of them.
  struct Piece {
    uint32_t pos;
    uint32_t size;
  };
  struct Entry {
    Piece key;
    Piece value;    // quotes removed
    uint32_t hash;  // of the key
  };
  struct Section {
    Piece name;
    uint32_t hash;   // of the name
    uint32_t slots;  // its key slots start here in key_slots_
    uint32_t mask;   // its slot count - 1
  };

  std::string_view View(Piece piece) const { return {text_->data() + piece.pos, piece.size}; }
  Piece PieceOf(std::string_view part) const {
    return {static_cast<uint32_t>(part.data() - text_->data()), static_cast<uint32_t>(part.size())};
  }

  void AddSection(std::string_view name);
  void IndexKeys(size_t first_entry);
  void InsertSection(uint32_t section);

  // Open addressing, at most half full: section_slots_ over all sections,
  // and a small table per section in key_slots_, so that the keys of one
  // section sit together in memory. Only the first section of a name and
  // the first key of a name within it are indexed: the others can never be
  // found.
  std::unique_ptr<const std::string> text_;  // stays put when the profile moves
  std::vector<Section> sections_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> section_slots_;
  size_t sections_indexed_ = 0;
  std::vector<uint32_t> key_slots_;
};

// The file text after setting `key` of `section` to `value` as
// WritePrivateProfileStringA does: the first matching key line is replaced,
// a missing key is added after the last key line of its section, a missing
// section is added at the end. Lines keep their own ends; new lines end in
// CR LF; a UTF-8 byte-order mark at the start stays and is not part of the
// first line.
std::string UpdateProfileText(std::string_view text, std::string_view section,
                              std::string_view key, std::string_view value);

// What the profile string reader returns for a lookup that found `found`
// (nullopt: file, section or key missing): the value or `default_value`,
// cut to `buffer_size` - 1 characters as the Windows call cuts it to its
// buffer. Every Env, real or in memory, answers through this one rule.
std::string ProfileStringResult(std::optional<std::string_view> found,
                                std::string_view default_value, size_t buffer_size);

// What the profile integer reader returns: the value read by ParseDecimal,
// or `default_value` when it is missing or empty.
int ProfileIntResult(std::optional<std::string_view> found, int default_value);

// Decimal conversion as the profile integer reader does it: leading blanks
// and one sign allowed, reading stops at the first non-digit, no digits gives
// 0; values beyond int saturate.
int ParseDecimal(std::string_view text);

}  // namespace platform
