#include "station/records/records_query.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace station {

std::optional<int64_t> ParseSince(const std::string& t, int64_t now_ms) {
  if (t.size() >= 2 && t.size() <= 12 && t.find_first_not_of("0123456789") == t.size() - 1) {
    const int64_t n = std::stoll(t.substr(0, t.size() - 1));
    const char unit = t.back();
    const int64_t scale = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000
                          : unit == 'd' ? 86400000 : 0;
    if (scale == 0) return std::nullopt;
    return now_ms - n * scale;
  }
  tm utc{};
  int y, mo, d, h = 0, mi = 0, s = 0;
  char extra = 0;
  const int n = std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &extra);
  if (!(n == 3 || n == 5 || n == 6 || (n == 7 && extra == 'Z'))) return std::nullopt;
  if (n == 3 && t.size() != 10) return std::nullopt;
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  return static_cast<int64_t>(timegm(&utc)) * 1000;
}

std::string PackagesText(const RunRecord& r) {
  std::string out;
  for (const FlashedPackage& p : r.packages) {
    out += (out.empty() ? "" : "; ") + std::to_string(p.slot) + ":" + p.group + ":" + p.version;
  }
  return out;
}

nlohmann::json RunJson(const RunRecord& r) {
  nlohmann::json packages = nlohmann::json::array();
  for (const FlashedPackage& p : r.packages) {
    packages.push_back({{"slot", p.slot}, {"group", p.group}, {"version", p.version}});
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
          {"packages", packages}};
}

YieldReport ComputeYield(const std::vector<RunRecord>& runs, const std::string& by) {
  // A terminal's first pass is its first run that is not a boot-loader
  // update: that update is the first half of one pass.
  YieldReport report;
  report.runs = runs.size();
  std::set<std::string> decided;
  std::map<std::string, int> failures;
  for (const RunRecord& r : runs) {
    const bool good = r.result == kResultDone;
    if (!good && r.result != kResultBootloader) {
      failures[r.result + (r.failure_text.empty() ? "" : ": " + r.failure_text)]++;
    }
    if (r.result == kResultBootloader) continue;
    const std::string unit = r.serial.empty() ? r.interface_path : r.serial;
    if (!decided.insert(unit).second) continue;
    std::string key;
    if (by == "hour") key = IsoTime(r.started_ms).substr(0, 13) + ":00Z";
    if (by == "port") key = std::to_string(r.port);
    if (by == "package") key = r.packages.empty() ? "(none flashed)" : PackagesText(r);
    for (YieldTally* t : {&report.total, by.empty() ? nullptr : &report.groups[key]}) {
      if (!t) continue;
      t->units++;
      t->passed += good;
    }
  }
  for (const auto& [text, count] : failures) report.failures.emplace_back(count, text);
  std::stable_sort(report.failures.begin(), report.failures.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return report;
}

}  // namespace station
