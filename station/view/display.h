// Display: on a terminal a live table, one row per port, redrawn in place;
// otherwise one plain line per event; with --json one JSON object per event
// (one line each) for other programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station {

enum class DisplayMode { kTable, kPlain, kJson };

struct PortView {
  int port = 0;
  std::string serial;
  std::string state;        // idle, flashing, stuck, done, failed, ...
  int percent = -1;         // the current image's, -1 when none
  std::string image;        // "#2 system"
  int64_t started_ms = 0;   // of the running worker; 0 when none
  std::string last_result;
  std::string failure_text;  // the running worker's, once it has sent one

  bool operator==(const PortView&) const = default;
};

class Display {
 public:
  Display(DisplayMode mode, std::FILE* out) : mode_(mode), out_(out) {}

  // An event: {"event": name, ...}. Printed at once in the plain and JSON
  // modes; the table shows the latest few below the rows.
  void Event(nlohmann::json event);
  // Redraws the table (table mode only).
  void Table(const std::vector<PortView>& ports, int64_t now_ms);
  DisplayMode mode() const { return mode_; }
  // Also hands every event to `observer` (the web dashboard), in every mode.
  void SetObserver(std::function<void(const nlohmann::json&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  DisplayMode mode_;
  std::FILE* out_;
  int drawn_lines_ = 0;
  std::deque<std::string> recent_;
  std::function<void(const nlohmann::json&)> observer_;
};

// One plain line: "HH:MM:SS <event> key=value ...".
std::string PlainLine(const nlohmann::json& event, int64_t now_ms);

}  // namespace station
