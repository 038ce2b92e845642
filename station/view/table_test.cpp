// The live table as text: every line within the terminal's width and all
// of them within its height, every port on screen, device text escaped and
// shortened where it shows, failure texts kept readable, colour only where
// asked for.
#include "station/view/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace station {
namespace {

const std::string kLongFailure =
    "image_failed: flash system: FAILED (remote: 'partition table changed, "
    "expected 4096 sectors') partition too small";

// What a terminal shows of `line`: colour codes take no column; the test's
// wide text (CJK) takes two per character, other UTF-8 one.
std::string Plain(const std::string& line);

size_t Columns(const std::string& line) {
  const std::string plain = Plain(line);
  size_t columns = 0;
  for (const char c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80) columns += byte >= 0xe3 && byte <= 0xe9 ? 2 : 1;
  }
  return columns;
}

// `line` without its colour codes (ESC [ digits and semicolons m).
std::string Plain(const std::string& line) {
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "\x1b[") == 0) {
      const size_t end = line.find_first_not_of("0123456789;", i + 2);
      if (end != std::string::npos && line[end] == 'm') {
        i = end;
        continue;
      }
    }
    plain += line[i];
  }
  return plain;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A row of `port` with a state word: "<blanks><port> <a-z_ word> ".
bool HasRow(const std::string& text, int port) {
  const std::string start = std::to_string(port) + " ";
  for (const std::string& line : LinesOf(Plain(text))) {
    const size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, start.size(), start) != 0) continue;
    const size_t word = at + start.size();
    const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", word);
    if (end != std::string::npos && end > word && line[end] == ' ') return true;
  }
  return false;
}

// Sixteen ports in every state, with serials long, hostile and wide, and a
// failure text too long for any last column.
TableState SixteenPorts(RunTally tally) {
  TableState s;
  const char* states[] = {"flashing", "stuck",   "waiting", "no_firmware",
                          "attached", "present", "empty"};
  for (int i = 1; i <= 16; ++i) {
    PortView p;
    p.port = i;
    p.state = states[i % 7];
    p.serial = "SN" + std::to_string(i);
    if (p.state == "flashing") p.percent = 47, p.started_ms = 1000, p.image = "#2 system";
    if (i % 2 == 0) p.last_result = "done";
    s.ports.push_back(p);
  }
  s.ports[0].serial = "VERYLONGSERIALNUMBER-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ-END";
  s.ports[2].serial = "\x1b[2J\r\nEVIL\x9b" + std::string(40, 'x');
  s.ports[4].serial =
      "\xe7\xab\xaf\xe6\x9c\xab\xe7\xab\xaf\xe6\x9c\xab\xe7\xab\xaf\xe6\x9c\xab"
      "\xe7\xab\xaf\xe6\x9c\xab\xe7\xab\xaf\xe6\x9c\xab";  // 端末 x5
  s.ports[5].last_result = kLongFailure;
  s.ports[6].last_result = "failed: worker\x1b]0;owned\x07 ended with \n signal 9";
  s.ports[3].reason = "no firmware package installed";
  s.tally = std::move(tally);
  return s;
}

RunTally Tally(const std::vector<std::pair<std::string, std::string>>& runs) {
  RunTally t;
  for (const auto& [serial, result] : runs) {
    EndedEvent run;
    run.port = 1;
    run.serial = serial;
    run.result = result;
    t.Count(run);
  }
  return t;
}

TEST(TableTest, EveryLayoutFitsItsTerminalAndShowsEveryPort) {
  struct Case {
    const char* name;
    TerminalSize size;
    bool colour;
    size_t recent;  // events said
    bool pending;
  };
  const Case cases[] = {
      {"80x24", {80, 24}, false, 6, false},
      {"80x24 colour, records waiting", {80, 24}, true, 6, true},
      {"132x43", {132, 43}, false, 6, false},
      {"132x43 colour", {132, 43}, true, 6, true},
      {"80x24 nothing said", {80, 24}, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableState s = SixteenPorts(Tally({{"A", "done"}, {"B", "image_failed"}}));
    for (size_t i = 0; i < c.recent; ++i) {
      s.recent.push_back("12:00:0" + std::to_string(i) +
                         " refused id=usb-3-9 reason=all 16 ports are taken by terminals "
                         "that have not been unplugged yet " +
                         std::string(60, '-'));
    }
    if (c.pending) s.pending = "2 records pending: records.sqlite: database is locked";
    const std::vector<std::string> lines = TableLines(s, 61'000, c.size, c.colour);
    std::string all;
    for (const std::string& line : lines) {
      EXPECT_LT(Columns(line), c.size.columns) << line;
      EXPECT_EQ(std::string::npos, Plain(line).find_first_of("\x1b\r\n\x07")) << line;
      all += line + "\n";
    }
    EXPECT_LE(lines.size(), c.size.rows - 1) << all;
    for (int port = 1; port <= 16; ++port) {
      EXPECT_TRUE(HasRow(all, port)) << "port " << port << "\n" << all;
    }
    EXPECT_EQ(c.colour, all.find("\x1b[") != std::string::npos) << all;
    // State words stay words with colour; the hostile serial is escaped.
    EXPECT_NE(std::string::npos, Plain(all).find(" flashing ")) << all;
    EXPECT_NE(std::string::npos, Plain(all).find(" \\x1b[2J")) << all;
    EXPECT_NE(std::string::npos, all.find("...")) << "a long serial shows it is shortened";
    // Too many states for one line: the yield and runs stay whole.
    EXPECT_NE(std::string::npos,
              all.find("\nfirst-pass yield 50.0% (1 of 2 units) | 1 done, 1 failed | 2 flashin"))
        << all;
    // The end of a failure text says what failed: it stays in view.
    EXPECT_NE(std::string::npos, all.find("partition too small")) << all;
    EXPECT_EQ(c.recent > 0, all.find("12:00:05 refused") != std::string::npos) << all;
    EXPECT_EQ(c.pending, all.find("! 2 records pending") != std::string::npos) << all;
  }
}

// A wider terminal shows more of a failure text, and with room for it a
// text too long for its column goes whole onto a second line.
TEST(TableTest, FailureTextsWrapWhereThereIsRoomAndAreShortenedInTheMiddleElsewhere) {
  TableState s = SixteenPorts({});
  const auto rows_of = [&](TerminalSize size) {
    std::string all;
    for (const std::string& line : TableLines(s, 0, size, false)) all += line + "\n";
    return all;
  };
  const std::string tall = rows_of({132, 43});
  EXPECT_NE(std::string::npos, tall.find(" image_failed\n")) << tall;
  EXPECT_NE(std::string::npos, tall.find("\n   image_failed: flash system: FAILED (remote:"))
      << tall;
  // No room for second lines: head and most of the tail, its middle gone.
  const std::string narrow = rows_of({80, 19});
  bool shortened = false;
  for (const std::string& line : LinesOf(narrow)) {
    const size_t head = line.find(" image_f");
    const size_t mark = line.find("...", head == std::string::npos ? 0 : head);
    shortened |= head != std::string::npos && mark != std::string::npos &&
                 line.size() >= 9 && line.compare(line.size() - 9, 9, "too small") == 0;
  }
  EXPECT_TRUE(shortened) << narrow;
  const std::string wide = rows_of({132, 19});
  const auto shown = [](const std::string& all) {
    const size_t at = all.find(" image_f");
    return all.find('\n', at) - at;
  };
  EXPECT_GT(shown(wide), shown(narrow) + 10) << wide;
}

// Which ports share a hub, where the width has room: a column only when
// some port's hub is known, a simulated hub by the start of its hash.
TEST(TableTest, AWideTableSaysWhichHubEachPortHangsFrom) {
  struct Case {
    const char* name;
    TerminalSize size;
    std::vector<std::string> hubs;  // of ports 1, 2, ...
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"wide", {132, 20}, {"usb-3-1", "usb-3-1", "sim-hub-0123456789abcdef", ""},
       {" usb-3-1 ", " sim 01234567"}},
      {"narrow", {80, 20}, {"usb-3-1", "sim-hub-0123456789abcdef"}, {}},
      {"no hub known", {132, 20}, {"", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableState s;
    for (size_t i = 0; i < c.hubs.size(); ++i) {
      PortView p;
      p.port = static_cast<int>(i) + 1;
      p.state = i == 1 ? "queued" : "flashing";
      p.hub = c.hubs[i];
      if (i == 1) p.reason = "waiting for the hub";
      s.ports.push_back(p);
    }
    std::string all;
    for (const std::string& line : TableLines(s, 0, c.size, false)) {
      EXPECT_LT(Columns(line), c.size.columns) << line;
      all += line + "\n";
    }
    EXPECT_EQ(!c.shown.empty(), all.find(" hub ") != std::string::npos) << all;
    for (const std::string& text : c.shown) EXPECT_NE(std::string::npos, all.find(text)) << all;
    EXPECT_NE(std::string::npos, all.find("waiting for the hub")) << all;
    EXPECT_NE(std::string::npos, all.find("1 queued")) << all;
  }
}

TEST(TableTest, TheSummarySaysNoUnitsYetThenTheFirstPassYield) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> runs;
    std::string summary;
  };
  const Case cases[] = {
      {"none", {}, "no units yet"},
      // The boot-loader update and the run after it are one pass.
      {"update then done",
       {{"A", "bootloader_updated"}, {"A", "done"}},
       "first-pass yield 100.0% (1 of 1 units) | 1 done, 0 failed"},
      // Done at its second try is not a first pass.
      {"failed then done",
       {{"A", "image_failed"}, {"A", "done"}, {"B", "done"}, {"C", "no_match"}},
       "first-pass yield 33.3% (1 of 3 units) | 2 done, 2 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableState s;
    s.tally = Tally(c.runs);
    PortView p;
    p.port = 1;
    p.state = "flashing";
    s.ports = {p, p, p};
    s.ports[1].state = "stuck";
    const std::vector<std::string> lines = TableLines(s, 0, {80, 24}, false);
    EXPECT_EQ(c.summary + " | 2 flashing, 1 stuck", lines.at(4));
  }
}

// More ports than the terminal has lines: the redraw goes back over every
// line it drew, so the table says how many it leaves out instead.
TEST(TableTest, PortsBeyondTheHeightAreCountedNotDrawn) {
  TableState s = SixteenPorts({});
  const std::vector<std::string> lines = TableLines(s, 0, {80, 12}, false);
  EXPECT_EQ(11u, lines.size());
  EXPECT_EQ("... 8 more ports; a taller terminal shows them", lines.at(9));
}

TEST(TableTest, FittedTextEscapesAndKeepsBothEnds) {
  struct Case {
    std::string text;
    size_t columns;
    std::string fitted;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 10, "ABCD...XYZ"},
      {"\x1b[2J", 20, "\\x1b[2J"},
      {"A\xff"
       "B",
       20, "A\\xffB"},  // not UTF-8
      {"A\xed\xa0\x80"
       "B",
       20, "A\\xed\\xa0\\x80B"},  // a surrogate
      // An escape is never cut in two; a wide character neither.
      {"\x01\x02\x03\x04\x05", 11, "\\x01...\\x05"},
      {"\xe7\xab\xaf\xe6\x9c\xab\xe7\xab\xaf\xe6\x9c\xab", 7, "\xe7\xab\xaf...\xe6\x9c\xab"},
      {"ABCDEF", 2, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fitted);
    EXPECT_EQ(c.fitted, FittedText(c.text, c.columns));
    EXPECT_LE(Columns(c.fitted), c.columns);
  }
  // A failure text keeps most of its end: what failed.
  EXPECT_EQ("failed:...partition locked",
            FittedText("failed: remote: table changed by an earlier tool, partition locked", 26,
                       Keep::kTheEnd));
}

TEST(TableTest, ColourOnlyOnATerminalThatTakesItAndNotWithNoColor) {
  struct Case {
    bool tty;
    const char* term;
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {
      {true, "xterm-256color", nullptr, true},
      {true, "xterm", "", false},
      {true, "xterm", "1", false},
      {false, "xterm", nullptr, false},
      {true, "dumb", nullptr, false},
      {true, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.colour, TerminalTakesColour(c.tty, c.term, c.no_color))
        << c.tty << " " << (c.term ? c.term : "(unset)") << " " << (c.no_color ? "set" : "unset");
  }
}

}  // namespace
}  // namespace station
