#include "station/view/table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "station/common/device_text.h"

namespace station {
namespace {

// A run's result words, as the records write them.
constexpr std::string_view kDone = "done";
constexpr std::string_view kBootloader = "bootloader_updated";

constexpr size_t kStateColumns = 11;   // "no_firmware"
constexpr size_t kElapsedColumns = 8;  // "99:59:59"
constexpr size_t kPercentColumns = 4;  // "100%"
constexpr std::string_view kMark = "...";

// What takes columns together: a character, or one byte as \xNN.
struct Glyph {
  std::string text;
  size_t columns = 1;
};

bool Continues(std::string_view s, size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80;
}

// The length of the UTF-8 sequence at `i` and its code point; 0 when the
// bytes there are not one (overlong, a surrogate, cut short).
size_t Utf8Sequence(std::string_view s, size_t i, char32_t* code) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = lead < 0x80                    ? 1
             : lead >= 0xc2 && lead <= 0xdf ? 2
             : lead >= 0xe0 && lead <= 0xef ? 3
             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                            : 0;
  if (n == 0) return 0;
  *code = n == 1 ? lead : lead & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if (!Continues(s, i + k)) return 0;
    *code = (*code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*code < least[n] || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff)) return 0;
  return n;
}

// East Asian wide and emoji blocks take two columns on a terminal.
bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
         (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
         (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) ||
         (c >= 0x20000 && c <= 0x3fffd);
}

bool IsEscape(std::string_view s, size_t i) {
  return i + 3 < s.size() && s[i] == '\\' && s[i + 1] == 'x' &&
         std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
         std::isxdigit(static_cast<unsigned char>(s[i + 3]));
}

// `escaped` (controls already \xNN) cut into glyphs; a byte that is not
// UTF-8 becomes an escape of its own, so no terminal guesses at it.
std::vector<Glyph> Glyphs(std::string_view escaped) {
  std::vector<Glyph> glyphs;
  for (size_t i = 0; i < escaped.size();) {
    char32_t code = 0;
    const size_t n = IsEscape(escaped, i) ? 4 : Utf8Sequence(escaped, i, &code);
    if (n == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(escaped[i]));
      glyphs.push_back({hex, 4});
      ++i;
      continue;
    }
    const size_t columns = n == 4 && escaped[i] == '\\' ? 4 : Wide(code) ? 2 : 1;
    glyphs.push_back({std::string(escaped.substr(i, n)), columns});
    i += n;
  }
  return glyphs;
}

// As many glyphs from the front (or the back) as take at most `columns`.
std::string Take(const std::vector<Glyph>& glyphs, size_t columns, bool from_back) {
  std::vector<const Glyph*> taken;
  for (size_t k = 0; k < glyphs.size(); ++k) {
    const Glyph& g = glyphs[from_back ? glyphs.size() - 1 - k : k];
    if (g.columns > columns) break;
    columns -= g.columns;
    taken.push_back(&g);
  }
  if (from_back) std::reverse(taken.begin(), taken.end());
  std::string text;
  for (const Glyph* g : taken) text += g->text;
  return text;
}

std::string Padded(const std::string& fitted, size_t columns) {
  const size_t used = TextColumns(fitted);
  return used >= columns ? fitted : fitted + std::string(columns - used, ' ');
}

std::string Painted(bool colour, const char* sgr, const std::string& text) {
  if (!colour || sgr == nullptr) return text;
  return std::string("\x1b[") + sgr + "m" + text + "\x1b[0m";
}

const char* StateColour(const std::string& state) {
  if (state == "flashing") return "36";
  if (state == "stuck") return "1;31";
  if (state == "waiting" || state == "no_firmware" || state == "queued") return "33";
  if (state == "attached") return "1";
  if (state == "empty") return "2";
  return nullptr;
}

// The last column: why a terminal waits matters more than how its last run
// went.
std::string LastText(const PortView& p) { return p.reason.empty() ? p.last_result : p.reason; }

const char* LastColour(const PortView& p) {
  if (!p.reason.empty()) return "33";
  const std::string_view word = std::string_view(p.last_result).substr(0, p.last_result.find(':'));
  if (word.empty()) return nullptr;
  if (word == kDone) return "32";
  if (word == kBootloader) return "36";
  return "31";
}

std::string Elapsed(int64_t ms) {
  const long long s = ms < 0 ? 0 : ms / 1000;
  char text[32];
  if (s >= 100 * 3600) return ">99h";
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

std::string Progress(int percent, size_t bar) {
  if (percent < 0) return std::string(bar + 3 + kPercentColumns, ' ');
  const size_t p = static_cast<size_t>(std::min(percent, 100));
  const size_t full = p * bar / 100;
  char number[8];
  std::snprintf(number, sizeof number, "%3zu%%", p);
  return "[" + std::string(full, '#') + std::string(bar - full, '.') + "] " + number;
}

// The columns before the last, which takes the rest of the width. A wide
// terminal shows longer serials, a longer bar and the image's name.
struct Layout {
  size_t port = 2;
  size_t serial = 16;
  size_t bar = 6;
  size_t image = 0;  // 0: no image column
  size_t hub = 0;    // 0: no hub column
  size_t last = 0;
};

constexpr size_t kHubColumns = 12;  // "usb-3-1.4.2", "sim 0123abcd"

// A hub as its column shows it: a simulated hub by the start of its hash.
std::string HubText(const std::string& hub) {
  constexpr std::string_view kSimHub = "sim-hub-";
  if (!hub.starts_with(kSimHub)) return hub;
  return "sim " + hub.substr(kSimHub.size(), 8);
}

Layout LayoutFor(const std::vector<PortView>& ports, size_t width) {
  Layout l;
  if (width >= 110) l = {2, 24, 20, 14, 0};
  for (const PortView& p : ports) {
    l.port = std::max(l.port, std::to_string(p.port).size());
    // Which ports share a hub, where the width has room to say it.
    if (l.image && !p.hub.empty()) l.hub = kHubColumns;
  }
  const size_t before = l.port + 1 + kStateColumns + 1 + l.serial + 1 + l.bar + 3 +
                        kPercentColumns + 1 + (l.image ? l.image + 1 : 0) +
                        (l.hub ? l.hub + 1 : 0) + kElapsedColumns + 1;
  l.last = width > before + kMark.size() ? width - before : kMark.size() + 1;
  return l;
}

std::string Cell(const std::string& text, size_t columns) {
  return Padded(FittedText(text, columns), columns) + " ";
}

std::string Right(const std::string& text, size_t columns) {
  return std::string(columns > text.size() ? columns - text.size() : 0, ' ') + text + " ";
}

std::string HeaderLine(const Layout& l) {
  return Right("#", l.port) + Cell("state", kStateColumns) + Cell("serial", l.serial) +
         Cell("progress", l.bar + 3 + kPercentColumns) + (l.image ? Cell("image", l.image) : "") +
         (l.hub ? Cell("hub", l.hub) : "") + Right("elapsed", kElapsedColumns) + "last result";
}

// A port's row up to its last column.
std::string RowStart(const PortView& p, int64_t now_ms, const Layout& l, bool colour) {
  return Right(std::to_string(p.port), l.port) +
         Painted(colour, StateColour(p.state),
                 Padded(FittedText(p.state, kStateColumns), kStateColumns)) +
         " " + Cell(p.serial, l.serial) + Progress(p.percent, l.bar) + " " +
         (l.image ? Cell(p.image, l.image) : "") + (l.hub ? Cell(HubText(p.hub), l.hub) : "") +
         Right(p.started_ms ? Elapsed(now_ms - p.started_ms) : "", kElapsedColumns);
}

// "first-pass yield 68.8% (11 of 16 units) | 11 done, 5 failed | 3 flashing";
// when too long, the ports' counts are shortened first.
std::string SummaryLine(const TableState& s, size_t width) {
  std::string text = "no units yet";
  if (s.tally.units > 0) {
    char head[160];
    std::snprintf(head, sizeof head,
                  "first-pass yield %.1f%% (%d of %d units) | %d done, %d failed",
                  100.0 * s.tally.passed / s.tally.units, s.tally.passed, s.tally.units,
                  s.tally.done, s.tally.failed);
    text = head;
  }
  std::string counts;
  for (const char* state : {"flashing", "stuck", "queued", "waiting", "no_firmware", "attached",
                            "present"}) {
    const auto n = std::count_if(s.ports.begin(), s.ports.end(),
                                 [&](const PortView& p) { return p.state == state; });
    if (n) counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + state;
  }
  if (counts.empty()) return FittedText(text, width);
  text += " | ";
  if (text.size() + kMark.size() + 8 > width) return FittedText(text + counts, width);
  return text + FittedText(counts, width - text.size());
}

// How the lines share the height: the header, the rows and the summary
// first; then the records that wait and the two latest events; then second
// lines for long last results; then more events.
struct Budget {
  size_t ports = 0;  // rows shown
  size_t second_lines = 0;
  size_t recent = 0;
};

Budget Share(const TableState& s, size_t rows) {
  const size_t limit = rows ? rows - 1 : std::numeric_limits<size_t>::max() / 2;
  const size_t fixed = 2 + (s.pending.empty() ? 0 : 1);
  Budget b;
  b.ports = s.ports.size();
  if (fixed + b.ports > limit) {  // and a line saying how many are not shown
    b.ports = limit > fixed + 1 ? limit - fixed - 1 : 0;
    return b;
  }
  size_t spare = limit - fixed - b.ports;
  b.recent = std::min({s.recent.size(), size_t{2}, spare});
  spare -= b.recent;
  b.second_lines = spare;
  return b;
}

// `text` in lines of at most `width` columns, the later ones indented.
std::vector<std::string> Wrapped(std::string_view text, size_t width) {
  constexpr size_t kIndent = 2;
  std::vector<std::string> lines{""};
  size_t used = 0;
  for (const Glyph& g : Glyphs(EscapedDeviceText(text))) {
    if (used + g.columns > width && used > kIndent) {
      lines.emplace_back(kIndent, ' ');
      used = kIndent;
      if (g.text == " ") continue;
    }
    lines.back() += g.text;
    used += g.columns;
  }
  return lines;
}

// The latest events, wrapped, in at most `budget` lines: the newest first
// to get them, shortened when it alone does not fit.
std::vector<std::string> RecentLines(const std::vector<std::string>& recent, size_t budget,
                                     size_t width) {
  std::vector<std::string> shown;
  for (auto it = recent.rbegin(); it != recent.rend() && budget > 0; ++it) {
    std::vector<std::string> lines = Wrapped(*it, width);
    if (lines.size() > budget) {
      if (shown.empty()) shown.push_back(FittedText(*it, width));
      break;
    }
    budget -= lines.size();
    shown.insert(shown.begin(), lines.begin(), lines.end());
  }
  return shown;
}

}  // namespace

void RunTally::Count(const EndedEvent& run) {
  if (run.result == kBootloader) return;  // the first half of one pass
  const bool good = run.result == kDone;
  ++(good ? done : failed);
  const std::string unit = run.serial.empty() ? "port " + std::to_string(run.port) : run.serial;
  if (!decided.insert(unit).second) return;
  ++units;
  passed += good;
}

bool TerminalTakesColour(bool is_tty, const char* term, const char* no_color) {
  return is_tty && no_color == nullptr && term != nullptr && *term != '\0' &&
         std::strcmp(term, "dumb") != 0;
}

std::string FittedText(std::string_view text, size_t columns, Keep keep_most) {
  const std::vector<Glyph> glyphs = Glyphs(EscapedDeviceText(text));
  size_t total = 0;
  for (const Glyph& g : glyphs) total += g.columns;
  if (total <= columns) return Take(glyphs, columns, false);
  if (columns <= kMark.size()) return std::string(kMark.substr(0, columns));
  const size_t keep = columns - kMark.size();
  const size_t head_share = keep_most == Keep::kTheEnd ? keep / 3 : keep - keep / 2;
  const std::string head = Take(glyphs, head_share, false);
  return head + std::string(kMark) + Take(glyphs, keep - TextColumns(head), true);
}

size_t TextColumns(std::string_view fitted) {
  size_t total = 0;
  for (const Glyph& g : Glyphs(fitted)) total += g.columns;
  return total;
}

std::vector<std::string> TableLines(const TableState& s, int64_t now_ms, TerminalSize size,
                                    bool colour) {
  // One column short of the width: a line that fills the last column leaves
  // some terminals' cursor past it, and the redraw would count one line off.
  const size_t width = size.columns > 1 ? size.columns - 1 : 1;
  const Layout l = LayoutFor(s.ports, width);
  Budget b = Share(s, size.rows);
  std::vector<std::string> lines{FittedText(HeaderLine(l), width)};
  const size_t indent = l.port + 1;
  for (size_t i = 0; i < b.ports; ++i) {
    const PortView& p = s.ports[i];
    const std::string last = LastText(p);
    const bool wraps = TextColumns(EscapedDeviceText(last)) > l.last && b.second_lines > 0;
    // Wrapped, the row keeps the result's word, if any, and the next line
    // all of the text.
    const size_t word = last.find(':');
    const std::string shown = !wraps ? last : word == std::string::npos ? "" : last.substr(0, word);
    std::string row = RowStart(p, now_ms, l, colour);
    if (shown.empty()) row.erase(row.find_last_not_of(' ') + 1);
    lines.push_back(row + Painted(colour, LastColour(p), FittedText(shown, l.last, Keep::kTheEnd)));
    if (!wraps) continue;
    --b.second_lines;
    lines.push_back(std::string(indent, ' ') +
                    Painted(colour, LastColour(p), FittedText(last, width - indent)));
  }
  if (b.ports < s.ports.size()) {
    lines.push_back(FittedText("... " + std::to_string(s.ports.size() - b.ports) +
                                   " more ports; a taller terminal shows them",
                               width));
  }
  lines.push_back(SummaryLine(s, width));
  if (!s.pending.empty())
    lines.push_back(Painted(colour, "33", FittedText("! " + s.pending, width)));
  const std::vector<std::string> recent = RecentLines(s.recent, b.recent + b.second_lines, width);
  lines.insert(lines.end(), recent.begin(), recent.end());
  return lines;
}

}  // namespace station
