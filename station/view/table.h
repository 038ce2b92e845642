// The live table as lines of text: a pure function of what the view knows,
// the terminal's size and whether it takes colour, so that every layout can
// be checked without a terminal. Every line fits the width (colour codes
// take no column); the lines fit the height, so that a redraw can go back
// over all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "station/status/station_status.h"

namespace station {

// The units this station saw since it started: a unit is decided by its
// first run that is not a boot-loader update.
struct RunTally {
  int units = 0;
  int passed = 0;                 // done by that first run
  int done = 0;                   // runs
  int failed = 0;                 // runs neither done nor a boot-loader update
  std::set<std::string> decided;  // the units: serials, or "port N" without one

  void Count(const EndedEvent& run);
};

struct TableState {
  std::vector<PortView> ports;  // in port order
  RunTally tally;
  std::string pending;              // "2 records pending: ...", or empty
  std::vector<std::string> recent;  // the latest events' lines, oldest first
};

struct TerminalSize {
  size_t columns = 200;
  size_t rows = 0;  // 0: as many lines as there are
  bool operator==(const TerminalSize&) const = default;
};

std::vector<std::string> TableLines(const TableState& state, int64_t now_ms, TerminalSize size,
                                    bool colour);

// Colour on a terminal that takes it, unless NO_COLOR is set (to anything).
// `term` and `no_color` are the variables' values, null when unset.
bool TerminalTakesColour(bool is_tty, const char* term, const char* no_color);

// Device text as one line of at most `columns` columns: control bytes and
// bytes that are not UTF-8 escaped, and when too long, its middle replaced
// by "..." so that both what it begins with and how it ends stay in view.
// A failure text says what failed at its end: kTheEnd keeps two thirds of
// the room for it.
enum class Keep { kBothEnds, kTheEnd };
std::string FittedText(std::string_view text, size_t columns, Keep keep_most = Keep::kBothEnds);

// How many columns FittedText's output takes.
size_t TextColumns(std::string_view fitted);

}  // namespace station
