// What `records`, `yield` and the dashboard read from the records: the
// --since syntax, one run as JSON, and the first-pass yield. One
// implementation for the command line and the web.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/records/records.h"

namespace station {

// Milliseconds since the epoch for a --since text: 2026-12-15,
// 2026-12-15T09:30, 2026-12-15T09:30:00[Z] (UTC) or a span back from
// `now_ms`: 90s, 90m, 8h, 2d. Nullopt when it cannot be read.
std::optional<int64_t> ParseSince(const std::string& text, int64_t now_ms);

// "1:M50*V1.0:V2.1; 2:..." for a run's flashed packages.
std::string PackagesText(const RunRecord& run);

// One run with the columns of the records and its packages.
nlohmann::json RunJson(const RunRecord& run);

struct YieldTally {
  int units = 0;
  int passed = 0;
  double Percent() const { return units ? 100.0 * passed / units : 0.0; }
};

struct YieldReport {
  YieldTally total;
  size_t runs = 0;
  std::map<std::string, YieldTally> groups;  // by the chosen key
  // Failures of all runs, most frequent first: (count, "result: text").
  std::vector<std::pair<int, std::string>> failures;
};

// First-pass yield of `runs` (oldest first): of the terminals seen (by
// serial), how many were done by their first run; a boot-loader update and
// the run after it are one pass. `by`: "", "hour" (UTC, of the deciding
// run), "port" or "package".
YieldReport ComputeYield(const std::vector<RunRecord>& runs, const std::string& by);

}  // namespace station
