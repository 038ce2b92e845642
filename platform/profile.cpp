// INI parsing and updating with the Windows profile semantics.
#include "platform/profile.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                                  : static_cast<char>(c);
  });
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Splits into lines; each view excludes its LF and a CR right before it.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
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

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// Appends `raw` as a whole line: a last line without its LF gets the rest of
// a CR LF, so that it reads the same as before.
void AppendLine(std::string& out, std::string_view raw) {
  out.append(raw);
  if (raw.back() == '\n') return;
  out.append(raw.back() == '\r' ? "\n" : "\r\n");
}

}  // namespace

Profile Profile::Parse(std::string_view text) {
  Profile profile;
  Section* current = nullptr;
  for (std::string_view line : SplitLines(text)) {
    if (auto name = SectionName(line)) {
      profile.sections_.push_back(Section{Lower(*name), {}});
      profile.first_section_.emplace(profile.sections_.back().name,
                                     profile.sections_.size() - 1);
      current = &profile.sections_.back();
      continue;
    }
    if (current == nullptr) continue;
    if (auto kv = KeyValue(line)) {
      current->entries.push_back(Entry{Lower(kv->first), Unquote(kv->second)});
    }
  }
  return profile;
}

std::optional<std::string> Profile::Find(std::string_view section,
                                         std::string_view key) const {
  // Only the first section of a name counts.
  const auto it = first_section_.find(Lower(Trim(section)));
  if (it == first_section_.end()) return std::nullopt;
  const std::string k = Lower(Trim(key));
  for (const Entry& e : sections_[it->second].entries) {
    if (e.key == k) return e.value;
  }
  return std::nullopt;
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
  size_t start = 0;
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
  if (!out.empty() && out.back() != '\n') out.append(out.back() == '\r' ? "\n" : "\r\n");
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

}  // namespace platform
