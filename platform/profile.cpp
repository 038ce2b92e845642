// INI parsing and updating with the Windows profile semantics.
#include "platform/profile.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII letters to lower case, every other byte as it is: names match
// without regard to case, as the Windows profile functions match them.
constexpr auto kFold = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return table;
}();

char Fold(char c) { return kFold[static_cast<unsigned char>(c)]; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// FNV-1a over the case-folded bytes, so names that match hash alike, then
// mixed: names that differ only in a trailing number ("FILE17", "FILE18")
// must not land in neighbouring slots of the index.
uint32_t HashNoCase(std::string_view s) {
  uint32_t h = 2166136261u;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(Fold(c));
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  return h ^ (h >> 16);
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view WithoutUtf8Bom(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return text;
}

// The section name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const size_t close = t.find(']');
  std::string_view inner =
      close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
  return Trim(inner);
}

bool IsComment(std::string_view line) {
  const std::string_view t = Trim(line);
  return !t.empty() && t.front() == ';';
}

// Key and raw value of a "key=value" line.
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(
    std::string_view line) {
  if (IsComment(line)) return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

// Appends `raw` as a whole line: a last line without its LF gets the rest of
// a CR LF, so that it reads the same as before.
void AppendLine(std::string& out, std::string_view raw) {
  out.append(raw);
  if (raw.back() == '\n') return;
  out.append(raw.back() == '\r' ? "\n" : "\r\n");
}

}  // namespace

bool StartsWithUtf16Bom(std::string_view text) {
  return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
}

Profile::SectionId Profile::FindSection(std::string_view section) const {
  if (section_slots_.empty()) return kNoSection;
  const std::string_view name = Trim(section);
  const uint32_t hash = HashNoCase(name);
  const size_t mask = section_slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t s = section_slots_[i];
    if (s == kEmpty) return kNoSection;
    if (sections_[s].hash == hash && EqualNoCase(View(sections_[s].name), name)) return s;
  }
}

std::optional<std::string_view> Profile::FindView(SectionId section,
                                                  std::string_view key) const {
  if (section == kNoSection) return std::nullopt;
  const Section& s = sections_[section];
  const std::string_view name = Trim(key);
  const uint32_t hash = HashNoCase(name);
  for (uint32_t i = hash & s.mask;; i = (i + 1) & s.mask) {
    const uint32_t e = key_slots_[s.slots + i];
    if (e == kEmpty) return std::nullopt;
    if (entries_[e].hash == hash && EqualNoCase(View(entries_[e].key), name)) {
      return View(entries_[e].value);
    }
  }
}

void Profile::InsertSection(uint32_t section) {
  const size_t mask = section_slots_.size() - 1;
  size_t i = sections_[section].hash & mask;
  while (section_slots_[i] != kEmpty) i = (i + 1) & mask;
  section_slots_[i] = section;
  ++sections_indexed_;
}

// A section whose name came before is not added: its lines are skipped.
void Profile::AddSection(std::string_view name) {
  if (FindSection(name) != kNoSection) return;
  sections_.push_back(Section{PieceOf(name), HashNoCase(name), 0, 0});
  if (2 * (sections_indexed_ + 1) > section_slots_.size()) {
    section_slots_.assign(std::max<size_t>(64, 2 * section_slots_.size()), kEmpty);
    sections_indexed_ = 0;
    for (uint32_t s = 0; s + 1 < sections_.size(); ++s) InsertSection(s);
  }
  InsertSection(static_cast<uint32_t>(sections_.size() - 1));
}

// Builds the key table of the last section from its entries, which start
// at `first_entry`; a key that came before in the section is left out.
void Profile::IndexKeys(size_t first_entry) {
  Section& section = sections_.back();
  size_t size = 2;
  while (size < 2 * (entries_.size() - first_entry)) size *= 2;
  section.slots = static_cast<uint32_t>(key_slots_.size());
  section.mask = static_cast<uint32_t>(size - 1);
  key_slots_.resize(key_slots_.size() + size, kEmpty);
  for (size_t e = first_entry; e < entries_.size(); ++e) {
    const Entry& entry = entries_[e];
    for (uint32_t i = entry.hash & section.mask;; i = (i + 1) & section.mask) {
      uint32_t& slot = key_slots_[section.slots + i];
      if (slot == kEmpty) {
        slot = static_cast<uint32_t>(e);
        break;
      }
      if (entries_[slot].hash == entry.hash && EqualNoCase(View(entries_[slot].key), View(entry.key))) {
        break;
      }
    }
  }
}

Profile Profile::Parse(std::string_view text) {
  return ParseOwned(std::string(text));
}

Profile Profile::ParseOwned(std::string owned) {
  Profile profile;
  profile.text_ = std::make_unique<const std::string>(std::move(owned));
  // Room for the lines of a typical INI file (eight bytes or more a line),
  // so that the tables rarely move while they fill; pages that are never
  // touched cost nothing.
  const size_t lines = profile.text_->size() / 8;
  profile.entries_.reserve(lines);
  profile.key_slots_.reserve(lines);
  profile.sections_.reserve(lines / 8);
  // One pass over the lines; a section's keys are indexed when it ends.
  bool in_section = false;
  size_t first_entry = 0;
  auto end_section = [&] {
    if (in_section) profile.IndexKeys(first_entry);
    in_section = false;
  };
  std::string_view rest = WithoutUtf8Bom(*profile.text_);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (auto name = SectionName(line)) {
      end_section();
      const size_t known = profile.sections_.size();
      profile.AddSection(*name);
      in_section = profile.sections_.size() > known;
      first_entry = profile.entries_.size();
      continue;
    }
    if (!in_section) continue;
    if (auto kv = KeyValue(line)) {
      profile.entries_.push_back(Entry{profile.PieceOf(kv->first), profile.PieceOf(Unquote(kv->second)),
                                       HashNoCase(kv->first)});
    }
  }
  end_section();
  return profile;
}

std::string UpdateProfileText(std::string_view text, std::string_view section,
                              std::string_view key, std::string_view value) {
  const std::string new_line =
      std::string(key) + "=" + std::string(value) + "\r\n";
  // Walk the raw lines keeping their exact bytes, to change only one line.
  std::string out;
  out.reserve(text.size() + new_line.size() + section.size() + 4);
  bool in_section = false;
  bool section_seen = false;
  bool done = false;
  size_t insert_at = std::string::npos;  // end of the last key line of ours
  // A byte-order mark is no part of the first line, as for the reader.
  const size_t bom = text.size() - WithoutUtf8Bom(text).size();
  out.append(text.substr(0, bom));
  size_t start = bom;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view raw = text.substr(start, next - start);
    // The same line as the reader sees it: without its LF and one CR.
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;
    if (!done) {
      if (auto name = SectionName(line)) {
        if (in_section) {
          // Leaving our section without finding the key.
          in_section = false;
        } else if (!section_seen && EqualNoCase(*name, Trim(section))) {
          in_section = true;
          section_seen = true;
          AppendLine(out, raw);
          insert_at = out.size();
          continue;
        }
      } else if (in_section) {
        if (auto kv = KeyValue(line); kv && EqualNoCase(kv->first, Trim(key))) {
          out.append(new_line);
          done = true;
          continue;
        }
        if (KeyValue(line)) {
          AppendLine(out, raw);
          insert_at = out.size();
          continue;
        }
      }
    }
    out.append(raw);
  }
  if (done) return out;
  if (section_seen) {
    out.insert(insert_at, new_line);
    return out;
  }
  if (out.size() > bom && out.back() != '\n') out.append(out.back() == '\r' ? "\n" : "\r\n");
  out.append("[").append(section).append("]\r\n").append(new_line);
  return out;
}

int ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' ||
                             text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = int64_t{INT_MAX} + 1;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

std::string ProfileStringResult(std::optional<std::string_view> found,
                                std::string_view default_value, size_t buffer_size) {
  const size_t limit = buffer_size == 0 ? 0 : buffer_size - 1;
  return std::string(found.value_or(default_value).substr(0, limit));
}

int ProfileIntResult(std::optional<std::string_view> found, int default_value) {
  return found && !found->empty() ? ParseDecimal(*found) : default_value;
}

}  // namespace platform
