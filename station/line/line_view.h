// What the line view shows (`line status`, `line serve`): every station's
// state and load, whether it runs the package set published for it, the
// first-pass yield of each station and of the line today and per hour, the
// failures by text across the line, and each station's recent units. One
// reading for the terminal and the web: both show LineFiguresJson.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/common/status.h"
#include "station/line/line_store.h"
#include "station/records/line_connection.h"
#include "station/records/records_query.h"
#include "station/records/run_record.h"

namespace station {

// Units listed for each station, the newest.
inline constexpr size_t kLineRecentUnits = 10;
// Failure texts listed for the line, the most frequent.
inline constexpr size_t kLineFailureTexts = 20;

struct StationFigures {
  StationRow row;  // its heartbeat; none (`seen` false) for a station known by its runs only
  bool seen = true;
  std::string published;  // SetDigest of the set published for its caption
  YieldTally yield;       // of the units it flashed first
  int runs = 0;
  std::vector<RunRecord> recent;  // newest first
  // "online", "flashing" (busy ports), "offline" or "unknown" (no heartbeat).
  std::string State() const;
  bool Matches() const { return row.beat.set_digest == published; }
};

struct LineFigures {
  int64_t since_ms = 0;  // the start of the day the figures are of
  int64_t time_ms = 0;
  std::vector<SetEntry> set;
  std::map<std::string, LinePackage> packages;
  std::vector<StationFigures> stations;
  YieldReport line;                         // the whole line: total and failures
  std::map<std::string, YieldTally> hours;  // by the local hour of the deciding run
};

// Midnight of `now_ms`'s day in the local time zone.
int64_t StartOfLocalDay(int64_t now_ms);

// The figures of the runs that started at or after `since_ms`, the
// stations' heartbeats and the package set, read in one snapshot.
StatusOr<LineFigures> ReadLineFigures(LineConnection& db, int64_t since_ms, int64_t now_ms);
// The same with those runs read already (oldest first): only the package
// set and the heartbeats are read.
StatusOr<LineFigures> ReadLineFigures(LineConnection& db, int64_t since_ms, int64_t now_ms,
                                      const std::vector<RunRecord>& runs);

// As `line status --json` prints them and the line view serves them.
nlohmann::json LineFiguresJson(const LineFigures& figures);

// Keeps the figures fresh for the line view: listens for new runs,
// heartbeats and publishes on the line's database, reads the figures again
// after each (and every few seconds, so that a station that stops beating
// shows offline), and hands them to `show`. Today's runs, the costly part,
// are read again only after a new run, at a new day, or a while after the
// last time; a heartbeat costs the heartbeats. While the database cannot be
// reached it says why through `trouble` and tries again, the pause
// doubling. Both are called from its own thread.
class LineWatch {
 public:
  struct Handlers {
    std::function<void(const nlohmann::json&)> show;
    std::function<void(const std::string&)> trouble;
  };
  static StatusOr<std::unique_ptr<LineWatch>> Start(std::string uri, Handlers handlers);
  ~LineWatch();  // stops and joins its thread
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

 private:
  LineWatch(std::string uri, Handlers handlers);
  void Loop();
  // Waits until `deadline` (or, unless `whole`, the first notification),
  // taking the notifications that come; false on the stop.
  bool Wait(std::chrono::steady_clock::time_point deadline, bool whole);
  // Reads the figures, today's runs again when `runs_stale_`.
  StatusOr<LineFigures> Read();

  const std::string uri_;
  const Handlers handlers_;
  std::unique_ptr<LineConnection> db_;
  // Today's runs as last read, from `runs_since_`; stale after a new run,
  // when only the runs numbered after the newest held are read.
  std::vector<RunRecord> runs_;
  int64_t runs_since_ = -1;
  bool runs_stale_ = true;
  // All of them next: at the start and after the database was away.
  bool runs_all_ = true;
  std::chrono::steady_clock::time_point runs_read_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace station
