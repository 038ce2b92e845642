#include "station/records/records_query.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "station/common/clock.h"

namespace station {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;

// The number written by text[pos, pos + len), when all of it is digits.
std::optional<int64_t> Digits(std::string_view text, size_t pos, size_t len) {
  if (pos + len > text.size()) return std::nullopt;
  int64_t n = 0;
  for (const char c : text.substr(pos, len)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

int DaysInMonth(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a day of the Gregorian calendar (year >= 1970).
int64_t DaysSinceEpoch(int64_t year, int64_t month, int64_t day) {
  // Counted from March, so that a leap day ends its year.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era_year = y % 400;
  const int64_t march_month = (month + 9) % 12;
  const int64_t day_of_year = (153 * march_month + 2) / 5 + day - 1;
  const int64_t day_of_era = era_year * 365 + era_year / 4 - era_year / 100 + day_of_year;
  return y / 400 * 146097 + day_of_era - 719468;
}

// "90s", "90m", "8h", "2d": `now_ms` less the span; nullopt for another
// shape.
std::optional<StatusOr<int64_t>> SpanBack(const std::string& text, int64_t now_ms) {
  if (text.size() < 2 || text.size() > 12) return std::nullopt;
  const auto n = Digits(text, 0, text.size() - 1);
  const char unit = text.back();
  const int64_t scale = unit == 's' ? 1000 : unit == 'm' ? kMinuteMs : unit == 'h' ? kHourMs
                        : unit == 'd' ? kDayMs : 0;
  if (!n || scale == 0) return std::nullopt;
  if (*n * scale > now_ms) {
    return StatusOr<int64_t>(Status::Error("'" + text + "' reaches back before 1970"));
  }
  return StatusOr<int64_t>(now_ms - *n * scale);
}

// "2026-12-15", "2026-12-15T09:30" or "2026-12-15T09:30:00" in the local
// time zone, or in UTC with a Z after the time; nullopt for another shape.
std::optional<StatusOr<int64_t>> DateTime(const std::string& text) {
  std::string_view t = text;
  const bool utc = t.size() > 10 && t.back() == 'Z';
  if (utc) t.remove_suffix(1);
  const size_t n = t.size();
  const bool shape = (n == 10 || n == 16 || n == 19) && t[4] == '-' && t[7] == '-' &&
                     (n == 10 || (t[10] == 'T' && t[13] == ':')) && (n != 19 || t[16] == ':');
  // A part the text leaves out is 0.
  auto part = [&](size_t pos) { return pos < n ? Digits(t, pos, 2) : std::optional<int64_t>(0); };
  const auto year = Digits(t, 0, 4), month = part(5), day = part(8);
  const auto hour = part(11), minute = part(14), second = part(17);
  if (!shape || !year || !month || !day || !hour || !minute || !second) return std::nullopt;
  auto refuse = [&](const char* why) {
    return StatusOr<int64_t>(Status::Error("'" + text + "': " + why));
  };
  if (*year < 1970) return refuse("before 1970, when no run can have started");
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return refuse("no such day");
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return refuse("no such time of day");
  if (!utc) {
    const int64_t ms = LocalWallTimeMs(static_cast<int>(*year), static_cast<int>(*month),
                                       static_cast<int>(*day), static_cast<int>(*hour),
                                       static_cast<int>(*minute), static_cast<int>(*second));
    if (ms < 0) return refuse("before 1970, when no run can have started");
    return StatusOr<int64_t>(ms);
  }
  const int64_t day_ms = DaysSinceEpoch(*year, *month, *day) * kDayMs;
  return StatusOr<int64_t>(day_ms + (*hour * 60 + *minute) * kMinuteMs + *second * 1000);
}

}  // namespace

StatusOr<int64_t> ParseSince(const std::string& text, int64_t now_ms) {
  if (auto span = SpanBack(text, now_ms)) return std::move(*span);
  if (auto date = DateTime(text)) return std::move(*date);
  return Status::Error("cannot read '" + text +
                       "': 2026-12-15, 2026-12-15T09:30, 2026-12-15T09:30:00 (local time; a Z "
                       "after it: UTC), or a span back from now: 90s, 90m, 8h, 2d");
}

std::string PackagesText(const RunRecord& r) {
  std::string out;
  for (const FlashedPackage& p : r.packages) {
    out += (out.empty() ? "" : "; ") + std::to_string(p.slot) + ":" + p.group + ":" + p.version;
  }
  return out;
}

std::string ManifestsText(const RunRecord& r) {
  std::string out;
  for (const PackageManifest& m : r.manifests) {
    out += (out.empty() ? "" : "; ") + std::to_string(m.slot) + ":" + m.sha256 + ":" + m.key_id;
  }
  return out;
}

std::string ImagesText(const RunRecord& r) {
  std::string out;
  for (const SentImage& i : r.images) {
    out += (out.empty() ? "" : "; ") + std::to_string(i.slot) + ":" + i.name + ":" + i.sha256;
  }
  return out;
}

nlohmann::json TallyJson(const YieldTally& t) {
  return {{"units", t.units},
          {"passed", t.passed},
          {"yield", t.Percent()},
          {"passed_final", t.passed_final},
          {"final_yield", t.FinalPercent()}};
}

nlohmann::json FailuresJson(const YieldReport& report) {
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& [count, text] : report.failures) {
    failures.push_back({{"count", count}, {"text", text}});
  }
  return failures;
}

nlohmann::json RunJson(const RunRecord& r) {
  nlohmann::json packages = nlohmann::json::array();
  for (const FlashedPackage& p : r.packages) {
    packages.push_back({{"slot", p.slot}, {"group", p.group}, {"version", p.version}});
  }
  nlohmann::json manifests = nlohmann::json::array();
  for (const PackageManifest& m : r.manifests) {
    manifests.push_back({{"slot", m.slot}, {"sha256", m.sha256}, {"key_id", m.key_id}});
  }
  nlohmann::json images = nlohmann::json::array();
  for (const SentImage& i : r.images) {
    images.push_back({{"slot", i.slot}, {"name", i.name}, {"sha256", i.sha256}});
  }
  return {{"id", r.id}, {"station", r.station}, {"host", r.host}, {"port", r.port},
          {"physical_id", r.physical_id},
          {"interface_path", r.interface_path}, {"serial", r.serial},
          {"identity", r.identity}, {"boot_version", r.boot_version},
          {"result", r.result}, {"failure_text", r.failure_text},
          {"exit_code", r.exit_code ? nlohmann::json(*r.exit_code) : nlohmann::json()},
          {"signal", r.signal ? nlohmann::json(*r.signal) : nlohmann::json()},
          {"left_during_run", r.left_during_run},
          {"started_at", IsoTime(r.started_ms)}, {"ended_at", IsoTime(r.ended_ms)},
          {"duration_ms", r.ended_ms - r.started_ms}, {"log", r.log_path},
          {"packages", packages}, {"manifests", manifests}, {"images", images},
          {"attempt", r.attempt}, {"first_run_key", r.first_run_key}, {"label", r.label},
          {"power_cycled", r.power_cycled}};
}

namespace {

// The key of a unit's group in a yield split by hour or by packages: the
// hour in the local time zone, with its offset.
std::string HourKey(int64_t ms) { return LocalIsoMinute(ms / 3'600'000 * 3'600'000); }
constexpr const char* kNothingFlashed = "(none flashed)";

}  // namespace

std::string StationKey(const std::string& station, const std::string& host) {
  return station + std::string(1, '\0') + host;
}

YieldReport ComputeYield(const std::vector<RunRecord>& runs, const std::string& by) {
  // A terminal's first pass is its first run that is not a boot-loader
  // update: that update is the first half of one pass.
  YieldReport report;
  report.runs = runs.size();
  std::map<std::string, std::pair<std::string, bool>> last;  // unit -> (group, done)
  std::map<std::string, int> failures;
  for (const RunRecord& r : runs) {
    const bool good = r.result == kResultDone;
    if (!good && r.result != kResultBootloader) failures[ResultText(r)]++;
    if (r.result == kResultBootloader) continue;
    const std::string unit = r.serial.empty() ? r.interface_path : r.serial;
    if (auto known = last.find(unit); known != last.end()) {
      known->second.second = good;
      continue;
    }
    std::string key;
    if (by == "hour") key = HourKey(r.started_ms);
    if (by == "port") key = std::to_string(r.port);
    if (by == "package") key = r.packages.empty() ? kNothingFlashed : PackagesText(r);
    if (by == "station") key = StationKey(r.station, r.host);
    last[unit] = {key, good};
    for (YieldTally* t : {&report.total, by.empty() ? nullptr : &report.groups[key]}) {
      if (!t) continue;
      t->units++;
      t->passed += good;
    }
  }
  for (const auto& [unit, group_done] : last) {
    report.total.passed_final += group_done.second;
    if (!by.empty()) report.groups[group_done.first].passed_final += group_done.second;
  }
  for (const auto& [text, count] : failures) report.failures.emplace_back(count, text);
  std::stable_sort(report.failures.begin(), report.failures.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  report.failure_texts = report.failures.size();
  return report;
}

namespace {

// The rules of ComputeYield in SQL. A unit is its serial, or its interface
// path when the serial is empty; its deciding run is its first (lowest id)
// since the time that is not a boot-loader update.
const std::string kDone = std::string("'") + kResultDone + "'";
const std::string kBootloader = std::string("'") + kResultBootloader + "'";

std::string GroupKeySql(const std::string& by) {
  if (by == "hour") return "started_ms / 3600000";
  if (by == "port") return "port";
  if (by == "package") {
    // PackagesText, in the order the packages were stored; NULL for none.
    return "(SELECT group_concat(p, '; ') FROM (SELECT slot || ':' || group_version || ':' || "
           "package_version AS p FROM run_packages WHERE run_id = runs.id ORDER BY rowid))";
  }
  return "NULL";
}

std::string GroupKey(const std::string& by, const RecordRow& row) {
  if (by == "hour") return HourKey(row.Integer(0) * 3'600'000);
  if (by == "port") return std::to_string(row.Integer(0));
  return row.IsNull(0) ? kNothingFlashed : row.Text(0);
}

// The units and passes per group: the database groups the runs by unit and
// then the deciding runs by key, on disk where they are many. A unit's
// last run gives its final pass.
Status TallyUnits(Records& records, int64_t since_ms, const std::string& by, YieldReport* report) {
  const std::string sql =
      "SELECT " + GroupKeySql(by) + ", count(*), sum(result = " + kDone + "), "
      "sum((SELECT last.result FROM runs AS last WHERE last.id = unit.last_id) = " + kDone + ") "
      "FROM runs JOIN (SELECT min(id) AS first_id, max(id) AS last_id FROM runs "
      "WHERE started_ms >= ?1 AND result <> " + kBootloader +
      " GROUP BY CASE WHEN serial = '' THEN interface_path ELSE serial END) AS unit "
      "ON runs.id = unit.first_id GROUP BY 1";
  return records.Query(sql, {since_ms}, [&](const RecordRow& row) {
    const YieldTally t{static_cast<int>(row.Integer(1)), static_cast<int>(row.Integer(2)),
                       static_cast<int>(row.Integer(3))};
    for (YieldTally* tally : {&report->total, by.empty() ? nullptr : &report->groups[GroupKey(by, row)]}) {
      if (!tally) continue;
      tally->units += t.units;
      tally->passed += t.passed;
      tally->passed_final += t.passed_final;
    }
  });
}

// The failure texts of all runs, most frequent first and then by text, as
// ComputeYield orders them.
Status TallyFailures(Records& records, int64_t since_ms, size_t max_failures,
                     YieldReport* report) {
  const std::string sql =
      "SELECT result || CASE WHEN failure_text = '' THEN '' ELSE ': ' || failure_text END AS text, "
      "count(*) AS n, count(*) OVER () FROM runs WHERE started_ms >= ?1 AND result NOT IN (" +
      kDone + ", " + kBootloader + ") GROUP BY text ORDER BY n DESC, text LIMIT ?2";
  const int64_t limit = max_failures == 0 ? -1 : static_cast<int64_t>(max_failures);
  return records.Query(sql, {since_ms, limit}, [&](const RecordRow& row) {
    report->failures.emplace_back(static_cast<int>(row.Integer(1)), row.Text(0));
    report->failure_texts = static_cast<size_t>(row.Integer(2));
  });
}

StatusOr<int64_t> CountSince(Records& records, int64_t since_ms) {
  int64_t count = 0;
  Status counted = records.Query("SELECT count(*) FROM runs WHERE started_ms >= ?1", {since_ms},
                                 [&](const RecordRow& row) { count = row.Integer(0); });
  if (!counted.ok()) return counted;
  return count;
}

}  // namespace

StatusOr<YieldReport> ReadYield(Records& records, int64_t since_ms, const std::string& by,
                                size_t max_failures) {
  YieldReport report;
  Status read = records.InOneRead([&]() -> Status {
    auto runs = CountSince(records, since_ms);
    if (!runs.ok()) return runs.status();
    report.runs = static_cast<size_t>(*runs);
    if (Status s = TallyUnits(records, since_ms, by, &report); !s.ok()) return s;
    return TallyFailures(records, since_ms, max_failures, &report);
  });
  if (!read.ok()) return read;
  return report;
}

StatusOr<UnitsPage> ReadUnits(Records& records, int64_t since_ms, int limit) {
  UnitsPage page;
  Status read = records.InOneRead([&]() -> Status {
    auto total = CountSince(records, since_ms);
    if (!total.ok()) return total.status();
    page.total = *total;
    auto units = records.NewestSince(since_ms, limit);
    if (!units.ok()) return units.status();
    page.units = std::move(*units);
    return Status::Ok();
  });
  if (!read.ok()) return read;
  return page;
}

}  // namespace station
