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

#include "station/common/status.h"
#include "station/records/records.h"

namespace station {

// Milliseconds since the epoch for a --since text: 2026-12-15,
// 2026-12-15T09:30, 2026-12-15T09:30:00 in the station's local time zone
// (in UTC with a Z after the time), or a span back from `now_ms`: 90s, 90m, 8h, 2d. A day or time that does
// not exist (2026-02-30, T25:00) and anything before 1970-01-01 (a date, or
// a span reaching back that far) are refused, with the reason.
StatusOr<int64_t> ParseSince(const std::string& text, int64_t now_ms);

// "1:M50*V1.0:V2.1; 2:..." for a run's flashed packages.
std::string PackagesText(const RunRecord& run);
// "1:SHA256:KEYID; ..." for its signed packages' manifests, and
// "1:boot.img:SHA256; ..." for the images it sent whole.
std::string ManifestsText(const RunRecord& run);
std::string ImagesText(const RunRecord& run);

// One run with the columns of the records and its packages.
nlohmann::json RunJson(const RunRecord& run);

struct YieldTally {
  int units = 0;
  int passed = 0;        // by their first run: the first-pass yield
  int passed_final = 0;  // by their last run (after retries): the final yield
  double Percent() const { return units ? 100.0 * passed / units : 0.0; }
  double FinalPercent() const { return units ? 100.0 * passed_final / units : 0.0; }
};

// units, passed, yield, passed_final, final_yield: as the dashboard and the
// line view show a tally.
nlohmann::json TallyJson(const YieldTally& t);

struct YieldReport {
  YieldTally total;
  size_t runs = 0;
  std::map<std::string, YieldTally> groups;  // by the chosen key
  // Failures of all runs, most frequent first (the same count: by text):
  // (count, "result: text"); with a bound, only the most frequent.
  std::vector<std::pair<int, std::string>> failures;
  size_t failure_texts = 0;  // how many different texts there were in all
};

// First-pass yield of `runs` (oldest first): of the terminals seen (by
// serial), how many were done by their first run; a boot-loader update and
// the run after it are one pass. The final yield: how many were done by
// their last run, a retry after a passing failure say; a unit counts in
// the group of its first run. `by`: "", "hour" (local, with its
// offset, of the deciding run), "port", "package" or "station" (StationKey
// of the deciding run: a unit counts at the station that first flashed it).
// For the line's database, read whole.
std::string StationKey(const std::string& station, const std::string& host);
YieldReport ComputeYield(const std::vector<RunRecord>& runs, const std::string& by);

// The report's failures as [{"count": N, "text": "result: text"}, ...].
nlohmann::json FailuresJson(const YieldReport& report);

// The same yield of the station's file over the runs that started at or
// after `since_ms`, counted by the database: what is held in memory is the
// groups and at most `max_failures` failure texts (0: all of them), however
// many runs there are. Runs are in id order, as Records::Since reads them.
StatusOr<YieldReport> ReadYield(Records& records, int64_t since_ms, const std::string& by,
                                size_t max_failures);

// The runs since a time as the dashboard lists them: how many there are,
// and the newest `limit` of them, oldest first.
struct UnitsPage {
  int64_t total = 0;
  std::vector<RunRecord> units;
};
StatusOr<UnitsPage> ReadUnits(Records& records, int64_t since_ms, int limit);

}  // namespace station
