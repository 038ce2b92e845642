// The nesting count mirrors TinyXML 2.6's parser step for step on the paths
// where it succeeds: which construct a "<" starts, where that construct
// ends, and how far one character of text or of a quoted value reaches. On
// a path where TinyXML fails the count just stops (or goes on), since
// TinyXML descends no further there.
#include "paramconv/xml_nesting.h"

#include <algorithm>

namespace paramconv {
namespace {

constexpr size_t kEnd = std::string_view::npos;

// White space and letters in the C locale, which the parse runs under.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsAsciiAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// TinyXML takes every byte from 127 up as a letter of a name.
bool IsNameStart(unsigned char c) { return c >= 127 || IsAsciiAlpha(c) || c == '_'; }
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}
unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// How many bytes TinyXML's UTF-8 mode takes for the character a byte starts,
// whatever the bytes that follow are.
size_t Utf8Length(unsigned char c) {
  if (c < 0xC2) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF5) return 4;
  return 1;
}

class Scanner {
 public:
  Scanner(std::string_view text, size_t limit, bool utf8, bool utf8_after_declaration)
      : text_(text), limit_(limit), utf8_(utf8),
        utf8_after_declaration_(utf8_after_declaration) {}

  // The document level: nodes one after the other until something that is
  // not a node.
  size_t Run() {
    size_t i = SkipSpace(0);
    while (i != kEnd && At(i) == '<') {
      const bool declaration = Starts(i, "<?xml", true);
      i = Node(i, 0);
      if (i == kEnd) break;
      // The first declaration sets the encoding for the rest of the text.
      if (declaration && utf8_after_declaration_) {
        utf8_ = true;
        utf8_after_declaration_ = false;
      }
      i = SkipSpace(i);
    }
    return deepest_;
  }

 private:
  unsigned char At(size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }

  bool Starts(size_t i, std::string_view s, bool ignore_case = false) const {
    for (size_t k = 0; k < s.size(); ++k) {
      const unsigned char c = At(i + k);
      const unsigned char want = static_cast<unsigned char>(s[k]);
      if (c == 0 || (ignore_case ? Lower(c) != Lower(want) : c != want)) return false;
    }
    return true;
  }

  size_t SkipSpace(size_t i) const {
    for (;;) {
      // UTF-8 mode also skips byte-order marks and the two non-characters
      // U+FFFE and U+FFFF.
      if (utf8_ && At(i) == 0xEF &&
          ((At(i + 1) == 0xBB && At(i + 2) == 0xBF) ||
           (At(i + 1) == 0xBF && (At(i + 2) == 0xBE || At(i + 2) == 0xBF)))) {
        i += 3;
      } else if (IsSpace(At(i))) {
        ++i;
      } else {
        return i;
      }
    }
  }

  // One character of text or of a quoted value.
  size_t Step(size_t i) const { return i + (utf8_ ? Utf8Length(At(i)) : 1); }

  size_t Find(size_t i, std::string_view s) const {
    return i < text_.size() ? text_.find(s, i) : kEnd;
  }

  // A node starting at the "<" at `i`, inside an element `depth` deep. The
  // position after it, or kEnd where TinyXML stops.
  size_t Node(size_t i, size_t depth) {
    if (Starts(i, "<?xml", true)) return Declaration(i + 5);
    if (Starts(i, "<!--")) {
      const size_t end = Find(i + 4, "-->");
      return end == kEnd ? kEnd : end + 3;
    }
    if (Starts(i, "<![CDATA[")) {
      const size_t end = Find(i + 9, "]]>");
      return end == kEnd ? kEnd : end + 3;
    }
    if (!Starts(i, "<!") && IsNameStart(At(i + 1))) return Element(i + 1, depth + 1);
    // Anything else runs to the first ">".
    const size_t end = Find(i + 1, ">");
    return end == kEnd ? kEnd : end + 1;
  }

  // The declaration after "<?xml": its three attributes are read as
  // attributes (quoted values may hold ">"), anything else is skipped up to
  // a blank or ">".
  size_t Declaration(size_t i) const {
    for (;;) {
      if (At(i) == 0) return kEnd;
      if (At(i) == '>') return i + 1;
      i = SkipSpace(i);
      if (Starts(i, "version", true) || Starts(i, "encoding", true) ||
          Starts(i, "standalone", true)) {
        i = Attribute(i);
        if (i == kEnd) return kEnd;
      } else {
        while (At(i) != 0 && At(i) != '>' && !IsSpace(At(i))) ++i;
      }
    }
  }

  // name = "value", name = 'value' or name = value.
  size_t Attribute(size_t i) const {
    i = SkipSpace(i);
    if (!IsNameStart(At(i))) return kEnd;
    while (IsNameChar(At(i))) ++i;
    i = SkipSpace(i);
    if (At(i) != '=') return kEnd;
    i = SkipSpace(i + 1);
    const unsigned char quote = At(i);
    if (quote == 0) return kEnd;
    if (quote == '"' || quote == '\'') {
      for (++i; At(i) != 0 && At(i) != quote;) i = Step(i);
      return At(i) == 0 || At(i + 1) == 0 ? kEnd : i + 1;
    }
    for (; At(i) != 0 && !IsSpace(At(i)) && At(i) != '/' && At(i) != '>'; ++i) {
      if (At(i) == '"' || At(i) == '\'') return kEnd;
    }
    return i;
  }

  // An element whose name starts at `i`, `depth` deep.
  size_t Element(size_t i, size_t depth) {
    deepest_ = std::max(deepest_, depth);
    if (depth > limit_) return kEnd;
    // TinyXML skips white space (in UTF-8 mode byte-order marks too)
    // between "<" and the name; the end tag must then match the name alone.
    i = SkipSpace(i);
    const size_t name_start = i;
    while (IsNameChar(At(i))) ++i;
    const std::string_view name = text_.substr(name_start, i - name_start);
    for (;;) {
      i = SkipSpace(i);
      switch (At(i)) {
        case 0:
          return kEnd;
        case '/':
          return At(i + 1) == '>' ? i + 2 : kEnd;
        case '>':
          i = Content(i + 1, depth);
          if (i == kEnd || !Starts(i + 2, name)) return kEnd;  // at "</"
          i = SkipSpace(i + 2 + name.size());
          return At(i) == '>' ? i + 1 : kEnd;
        default:
          i = Attribute(i);
          if (i == kEnd) return kEnd;
      }
    }
  }

  // An element's content up to the "</" of an end tag.
  size_t Content(size_t i, size_t depth) {
    i = SkipSpace(i);
    while (At(i) != 0) {
      if (At(i) != '<') {
        while (At(i) != 0 && At(i) != '<') i = Step(i);
        if (At(i) == 0 || At(i + 1) == 0) return kEnd;
      } else if (At(i + 1) == '/') {
        return i;
      } else {
        i = Node(i, depth);
        if (i == kEnd) return kEnd;
      }
      i = SkipSpace(i);
    }
    return kEnd;
  }

  std::string_view text_;
  size_t limit_;
  bool utf8_;
  bool utf8_after_declaration_;
  size_t deepest_ = 0;
};

}  // namespace

size_t ElementNesting(std::string_view text, size_t limit) {
  const auto count = [&](bool utf8, bool utf8_after_declaration) {
    return std::min(Scanner(text, limit, utf8, utf8_after_declaration).Run(), limit + 1);
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return count(true, false);
  const size_t single_bytes = count(false, false);
  if (single_bytes > limit) return single_bytes;
  return std::max(single_bytes, count(false, true));
}

}  // namespace paramconv
