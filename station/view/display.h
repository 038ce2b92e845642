// station/view/: the station's terminal view, one StationStatus sink: on a
// terminal a live table, one row per port, redrawn in place with the latest
// events below it; otherwise one plain line per event; with --json one JSON
// object per event (one line each) for other programs. The view decides
// what to print; the run loop never asks which mode it is in. This room may
// include common/ and status/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "station/status/status_json.h"
#include "station/view/table.h"

namespace station {

// kJournal: the plain lines, each led by its syslog priority ("<4>" for a
// warning) for journald, which reads the prefix off a service's output.
enum class DisplayMode { kTable, kPlain, kJournal, kJson };

// The mode for standard output: --json, else the table on a terminal, the
// journal's lines where journald reads the output (JOURNAL_STREAM names
// the device and inode standard output is), plain lines elsewhere.
DisplayMode DisplayModeFor(bool json, int fd, const char* journal_stream);

class Display : public JsonStatus {
 public:
  // `colour`: the table may colour its words (TerminalTakesColour).
  Display(DisplayMode mode, std::FILE* out, bool colour = false)
      : mode_(mode), out_(out), colour_(colour) {}

  // Status codes and percentages are too many for a person: only --json
  // prints them.
  void StatusCode(const StatusCodeEvent& e) override;
  void Progress(const ProgressEvent& e) override;
  // The table is drawn once more before the last event.
  void Stopped() override;
  void PortChanged(const PortView& port) override;
  // Counted for the table's yield line.
  void Ended(const EndedEvent& e) override;
  // The table keeps the runs waiting for the station's file in view below
  // its rows until none waits.
  void RecordsPending(const RecordsPendingEvent& e) override;
  // Redraws the table (table mode) when something changed or a worker runs:
  // its elapsed time moves.
  void Tick(int64_t now_ms) override;

 protected:
  // Printed at once: a line in the plain and JSON modes; the table, drawn
  // again, shows the latest few below the rows.
  void Emit(nlohmann::json event) override;

 private:
  void DrawTable(int64_t now_ms);

  DisplayMode mode_;
  std::FILE* out_;
  bool colour_;
  RunTally tally_;
  std::map<int, PortView> ports_;
  bool dirty_ = true;
  int drawn_lines_ = 0;
  // The terminal's size at the last drawing: a resized terminal is drawn
  // again at the next tick, on a cleared screen (its lines have reflowed).
  TerminalSize drawn_size_;
  std::deque<std::string> recent_;
  std::string pending_;  // "2 records pending: ...", or empty
};

// One plain line: "HH:MM:SS <event> key=value ...".
std::string PlainLine(const nlohmann::json& event, int64_t now_ms);

}  // namespace station
