#include "station/line/line_view.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <tuple>

#include "station/common/clock.h"
#include "station/records/records_pg.h"

namespace station {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// Read again this often without a notification: a station that stopped
// beating turns offline, and the day turns.
constexpr auto kRefresh = std::chrono::seconds(5);
// After a reading, notifications that come within this wait for the next:
// fifty stations beating every few seconds cost one reading, not fifty.
constexpr auto kCoalesce = std::chrono::milliseconds(500);
// Today's runs are read again this often without a new one, should a
// notification ever go missing.
constexpr auto kRunsRefresh = std::chrono::seconds(60);
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kMostRetry = std::chrono::seconds(8);

}  // namespace

std::string StationFigures::State() const {
  if (!seen) return "unknown";
  if (!row.online) return "offline";
  return row.beat.busy_ports > 0 ? "flashing" : "online";
}

int64_t StartOfLocalDay(int64_t now_ms) {
  const time_t now = static_cast<time_t>(now_ms / 1000);
  struct tm local {};
  ::localtime_r(&now, &local);
  return LocalWallTimeMs(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0);
}

namespace {

// The figures of `runs`, with the set and the heartbeats read now.
StatusOr<LineFigures> Figures(LineConnection& db, int64_t since_ms, int64_t now_ms,
                              const std::vector<RunRecord>* runs_read) {
  LineFigures f;
  f.since_ms = since_ms;
  f.time_ms = now_ms;
  // One snapshot: a run and the heartbeat that counts it agree.
  if (Status begun = db.Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read");
      !begun.ok()) {
    return begun;
  }
  auto set = ReadPackageSet(db);
  auto packages = set.ok() ? ReadPackages(db) : set.status();
  auto rows = packages.ok() ? ReadStations(db) : packages.status();
  StatusOr<std::vector<RunRecord>> runs = rows.status();
  if (rows.ok() && !runs_read) runs = ReadRunsSince(db, since_ms);
  db.Exec("COMMIT");
  if (!rows.ok()) return rows.status();
  if (!runs_read && !runs.ok()) return runs.status();
  if (!runs_read) runs_read = &*runs;
  f.set = std::move(*set);
  f.packages = std::move(*packages);

  // The rules of `yield`: the line's figures count a unit once, wherever it
  // was flashed; a station's, the units it flashed first.
  const YieldReport by_station = ComputeYield(*runs_read, "station");
  f.line = ComputeYield(*runs_read, "hour");
  f.hours = std::move(f.line.groups);
  f.line.groups.clear();
  if (f.line.failures.size() > kLineFailureTexts) f.line.failures.resize(kLineFailureTexts);

  std::map<std::string, size_t> index;
  for (StationRow& row : *rows) {
    index[StationKey(row.beat.station, row.beat.host)] = f.stations.size();
    StationFigures s;
    s.row = std::move(row);
    f.stations.push_back(std::move(s));
  }
  for (auto run = runs_read->rbegin(); run != runs_read->rend(); ++run) {
    const std::string key = StationKey(run->station, run->host);
    auto [at, added] = index.try_emplace(key, f.stations.size());
    if (added) {
      StationFigures s;
      s.seen = false;
      s.row.beat.station = run->station;
      s.row.beat.host = run->host;
      f.stations.push_back(std::move(s));
    }
    StationFigures& s = f.stations[at->second];
    s.runs++;
    if (s.recent.size() < kLineRecentUnits) s.recent.push_back(*run);
  }
  for (StationFigures& s : f.stations) {
    s.published = SetDigest(SetFor(f.set, s.row.beat.station));
    const auto tally = by_station.groups.find(StationKey(s.row.beat.station, s.row.beat.host));
    if (tally != by_station.groups.end()) s.yield = tally->second;
  }
  std::stable_sort(f.stations.begin(), f.stations.end(), [](const auto& a, const auto& b) {
    return std::tie(a.row.beat.station, a.row.beat.host) <
           std::tie(b.row.beat.station, b.row.beat.host);
  });
  return f;
}

}  // namespace

StatusOr<LineFigures> ReadLineFigures(LineConnection& db, int64_t since_ms, int64_t now_ms) {
  return Figures(db, since_ms, now_ms, nullptr);
}

StatusOr<LineFigures> ReadLineFigures(LineConnection& db, int64_t since_ms, int64_t now_ms,
                                      const std::vector<RunRecord>& runs) {
  return Figures(db, since_ms, now_ms, &runs);
}

json LineFiguresJson(const LineFigures& f) {
  json set = json::array();
  for (const SetEntry& e : f.set) {
    const auto p = f.packages.find(e.package);
    const LinePackage info = p == f.packages.end() ? LinePackage{} : p->second;
    set.push_back({{"slot", e.slot},
                   {"stations", e.stations},
                   {"sha256", e.package},
                   {"name", info.name},
                   {"signer", info.signer},
                   {"trusted_comment", info.trusted_comment}});
  }
  json stations = json::array();
  for (const StationFigures& s : f.stations) {
    json recent = json::array();
    for (const RunRecord& r : s.recent) recent.push_back(RunJson(r));
    const Heartbeat& b = s.row.beat;
    stations.push_back({{"station", b.station},
                        {"host", b.host},
                        {"state", s.State()},
                        {"last_seen", s.seen ? json(s.row.last_seen) : json()},
                        {"version", b.version},
                        {"ports", b.ports},
                        {"busy_ports", b.busy_ports},
                        {"pending_records", b.pending_records},
                        {"rollout", b.rollout},
                        {"set_digest", b.set_digest},
                        {"published_digest", s.published},
                        {"set_matches", s.seen && s.Matches()},
                        {"runs", s.runs},
                        {"yield", TallyJson(s.yield)},
                        {"recent", recent}});
  }
  json hours = json::array();
  for (const auto& [hour, t] : f.hours) {
    json h = TallyJson(t);
    h["hour"] = hour;
    hours.push_back(h);
  }
  json line = TallyJson(f.line.total);
  line["runs"] = f.line.runs;
  return {{"since", IsoTime(f.since_ms)},
          {"time", IsoTime(f.time_ms)},
          {"package_set", set},
          {"stations", stations},
          {"line", line},
          {"hours", hours},
          {"failures", FailuresJson(f.line)},
          {"failure_texts", f.line.failure_texts}};
}

StatusOr<std::unique_ptr<LineWatch>> LineWatch::Start(std::string uri, Handlers handlers) {
  std::unique_ptr<LineWatch> watch(new LineWatch(std::move(uri), std::move(handlers)));
  watch->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->stop_fd_ < 0) return Status::Error("line view: cannot make its eventfd");
  watch->thread_ = std::thread([w = watch.get()] { w->Loop(); });
  return watch;
}

LineWatch::LineWatch(std::string uri, Handlers handlers)
    : uri_(std::move(uri)), handlers_(std::move(handlers)) {}

LineWatch::~LineWatch() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool LineWatch::Wait(Steady::time_point deadline, bool whole) {
  for (;;) {
    std::vector<std::string> payloads;
    const Heard heard = AwaitNotification(db_.get(), stop_fd_, deadline, &payloads);
    for (const std::string& p : payloads) runs_stale_ = runs_stale_ || p == "runs";
    switch (heard) {
      case Heard::kStopped:
        return false;
      case Heard::kLost:
        db_.reset();  // gone: the loop connects again, and reads all
        runs_stale_ = runs_all_ = true;
        return true;
      case Heard::kNothing:
        return true;
      case Heard::kNotified:
        if (whole) continue;
        return true;
    }
  }
}

StatusOr<LineFigures> LineWatch::Read() {
  const int64_t now = WallMs();
  const int64_t since = StartOfLocalDay(now);
  const bool whole = since != runs_since_ || Steady::now() - runs_read_ >= kRunsRefresh ||
                     runs_all_;
  if (whole || runs_stale_) {
    // Cleared first: a run notified while they are read reads them again.
    runs_stale_ = false;
    runs_all_ = false;
    // Between whole readings only the runs numbered after the newest held
    // are read, so a busy line does not read its whole day per run. A run
    // numbered earlier that commits later is missed until the next whole
    // reading, a minute at most.
    int64_t newest = 0;
    for (const RunRecord& r : runs_) newest = std::max(newest, r.id);
    auto runs = ReadRunsSince(*db_, since, "", whole ? 0 : newest);
    if (!runs.ok()) return runs.status();
    if (whole) {
      runs_ = std::move(*runs);
      runs_since_ = since;
      runs_read_ = Steady::now();
    } else if (!runs->empty()) {
      runs_.insert(runs_.end(), std::make_move_iterator(runs->begin()),
                   std::make_move_iterator(runs->end()));
      std::stable_sort(runs_.begin(), runs_.end(), [](const RunRecord& a, const RunRecord& b) {
        return std::tie(a.started_ms, a.id) < std::tie(b.started_ms, b.id);
      });
    }
  }
  return ReadLineFigures(*db_, since, now, runs_);
}

void LineWatch::Loop() {
  auto pause = kFirstRetry;
  for (;;) {
    if (!db_) {
      auto connected = LineConnection::Connect(uri_);
      const bool listening =
          connected.ok() &&
          (*connected)->Run(std::string("LISTEN ") + kLineViewChannel, "cannot listen").ok() &&
          (*connected)->Run(std::string("LISTEN ") + kLineChannel, "cannot listen").ok();
      if (!listening) {
        const Status why =
            connected.ok() ? (*connected)->Error("cannot listen") : connected.status();
        handlers_.trouble(why.message());
        if (!Wait(Steady::now() + pause, true)) return;
        pause = std::min<std::chrono::milliseconds>(pause * 2, kMostRetry);
        continue;
      }
      db_ = std::move(*connected);
      runs_stale_ = runs_all_ = true;  // what came while it was away
    }
    auto figures = Read();
    if (!figures.ok()) {
      handlers_.trouble(figures.status().message());
      db_.reset();
      runs_stale_ = runs_all_ = true;
      if (!Wait(Steady::now() + pause, true)) return;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMostRetry);
      continue;
    }
    handlers_.show(LineFiguresJson(*figures));
    // Only a reading ends the back-off: a database that takes the
    // connection and refuses the reading (a right missing) is not asked
    // in a tight loop.
    pause = kFirstRetry;
    // The next notification, or the refresh; then the rest of a burst
    // gathers before the next reading.
    if (!Wait(Steady::now() + kRefresh, false)) return;
    if (db_ && !Wait(Steady::now() + kCoalesce, true)) return;
  }
}

}  // namespace station
