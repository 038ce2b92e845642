// `hollowstave records` and `hollowstave yield`: read the station's records.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/printable_text.h"
#include "station/cli/commands.h"
#include "station/common/clock.h"
#include "station/records/records.h"
#include "station/records/records_pg.h"
#include "station/records/records_query.h"

namespace station {
namespace {

constexpr const char* kRecordsUsage =
    "usage: hollowstave records DIR|--db URI [--since T] [--format table|csv|json]\n"
    "                          [--order start|end] [--limit N] [--serial S] [--label TEXT]\n"
    "  Lists the recorded runs of the station in DIR, oldest first; with --db\n"
    "  those of every station in the line's PostgreSQL database.\n"
    "  --order     by when runs started (default) or ended\n"
    "  --limit N   only the newest N runs of that order (N from 1)\n"
    "  --serial S  only the runs of the unit with serial number S (with --db:\n"
    "              on whichever station of the line)\n"
    "  --label T   only the runs of the unit labelled T (exactly as scanned)\n"
    "  --since T   runs started at or after T: 2026-12-15, 2026-12-15T09:30,\n"
    "              2026-12-15T09:30:00 in local time (a Z after it: UTC), or a\n"
    "              span back from now: 90m, 8h, 2d\n"
    "  --format    table (default; times in local time, the header names the zone),\n"
    "              csv (RFC 4180, with a header) or json (one array); both in UTC\n"
    "exit codes: 0 listed, 1 no records or cannot read them, 2 bad arguments\n";

constexpr const char* kYieldUsage =
    "usage: hollowstave yield DIR|--db URI [--since T] [--by hour|package|port]\n"
    "  First-pass yield of the station in DIR (with --db: of the line's\n"
    "  PostgreSQL database): of the terminals seen, how many\n"
    "  were done by their first run (a boot-loader update and its second run\n"
    "  count as one pass), the final yield (done by their last run, a retry\n"
    "  after a passing failure say), then the failures by their text.\n"
    "  --since T   as for records\n"
    "  --by        also per hour (local, with its UTC offset) of the first run, per\n"
    "              package, or per port\n"
    "exit codes: 0 shown, 1 no records or cannot read them, 2 bad arguments\n";

// The parsed options of both commands. ParseCommon makes sure that exactly one of dir and db is
// filled. yield leaves the fields marked as records' at their defaults, because it does not accept
// those options.
struct Common {
  std::string dir;
  std::string db;
  // Milliseconds, compared with the time a run started; stays 0 without --since.
  int64_t since_ms = 0;
  std::string choice;  // --format or --by
  bool by_end = false;  // records --order end
  size_t limit = 0;     // records --limit; 0: every run
  std::optional<std::string> serial;  // records --serial
  std::optional<std::string> label;  // records --label
};

// records' own options (--order, --limit) at args[*i]; false when it is
// none of them. A bad value leaves `error` set.
bool ParseListOption(const Args& args, size_t* i, Common* c, std::string* error) {
  // Bound to the element before *i moves on, so it still names the option after the value has been
  // consumed.
  const std::string& a = args[*i];
  if (a != "--order" && a != "--limit" && a != "--serial" && a != "--label") return false;
  // A missing or empty value is refused here. Accepting an empty one would filter for units with
  // no serial number.
  if (a == "--serial" && (*i + 1 >= args.size() || args[*i + 1].empty())) {
    *error = "--serial takes a serial number";
    return true;
  }
  if (a == "--label") {
    if (*i + 1 >= args.size() || args[*i + 1].empty()) *error = "--label takes a label";
    if (error->empty()) c->label = args[++*i];
    return true;
  }
  // A missing value becomes an empty string, which the checks of --order and --limit below then
  // refuse with their own message, so no separate test is needed.
  const std::string v = *i + 1 < args.size() ? args[++*i] : std::string();
  if (a == "--serial") {
    c->serial = v;
  } else if (a == "--order") {
    if (v != "start" && v != "end") *error = "--order takes start or end";
    c->by_end = v == "end";
  } else {
    // At most nine digits keeps the number at 999999999 or less, so stoul cannot throw for range,
    // and the digit test keeps it from throwing on other text.
    const bool digits = !v.empty() && v.size() <= 9 &&
                        v.find_first_not_of("0123456789") == std::string::npos;
    // Zero stands for a bad value as well as a literal 0, and both are refused: "12x" and "0"
    // fail, "007" gives 7. It cannot be let through, since a limit of 0 later means every run.
    c->limit = digits ? std::stoul(v) : 0;
    if (c->limit == 0) *error = "--limit takes a whole number from 1";
  }
  return true;
}

// Turns the arguments into a Common, or returns nothing with `error` set. choice_flag is the one
// option that differs between the callers, with its allowed words in choices. When list_options is
// false, words such as --limit fall through to the unknown option error.
std::optional<Common> ParseCommon(const Args& args, const char* choice_flag,
                                  const std::set<std::string>& choices, std::string* error,
                                  bool list_options = false) {
  Common c;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tried first, because the branch for unknown options would catch these words too. A true
    // result means the word was dealt with, not that it was right, hence the look at error.
    if (list_options && ParseListOption(args, &i, &c, error)) {
      if (!error->empty()) return std::nullopt;
    } else if (a == "--db") {
      // Checked while parsing, so a malformed URI counts as a bad argument (2) and not as a
      // failure to read records (1).
      if (i + 1 >= args.size() || !IsDatabaseUri(args[i + 1])) {
        *error = "--db takes a postgresql:// URI";
        return std::nullopt;
      }
      c.db = args[++i];
    } else if (a == "--since" || a == choice_flag) {
      // The next word is taken as the value whatever it looks like, even when it starts with "-".
      if (i + 1 >= args.size()) {
        *error = a + " takes a value";
        return std::nullopt;
      }
      const std::string& v = args[++i];
      if (a == "--since") {
        // The current time is passed in as the point that spans count back from: 90m means ninety
        // minutes before this call.
        auto since = ParseSince(v, WallMs());
        if (!since.ok()) {
          *error = "--since: " + since.status().message();
          return std::nullopt;
        }
        c.since_ms = *since;
      } else if (!choices.count(v)) {
        *error = a + ": unknown value '" + v + "'";
        return std::nullopt;
      } else {
        c.choice = v;
      }
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else if (c.dir.empty()) {
      c.dir = a;
    } else {
      *error = "one station directory only";
      return std::nullopt;
    }
  }
  // The two sides are equal when both are missing or both are given, and either case is refused.
  if (c.dir.empty() == c.db.empty()) {
    *error = "give the station directory or --db, one of them";
    return std::nullopt;
  }
  return c;
}

// One CSV field (RFC 4180). A spreadsheet takes a field that starts with
// = + - @ (or a tab or CR before one) as a formula, which a serial or a
// failure text must never become: such a field gets a ' before it, which
// the spreadsheet shows as text. JSON stays exact; CSV is for spreadsheets.
std::string Csv(const std::string& s) {
  // The mark goes in before quoting, so it ends up inside the quotes: =a,"b" first becomes '=a,"b"
  // and then "'=a,""b""". A negative number passed as text, such as -5, is marked as well.
  const std::string field =
      !s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos ? "'" + s : s;
  // Only a comma, a quote or a line break makes quotes necessary; other fields go out as they are.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A text of the records (a terminal's, a package's, a station's) where a
// person reads it: no byte of it starts a line or reaches the terminal as
// a control.
std::string Shown(const std::string& s) { return platform::EscapeControls(s); }

// A missing value prints as an empty field, so it can be told from an exit code of 0.
std::string OptionalText(const std::optional<int>& v) { return v ? std::to_string(*v) : ""; }

// Reads the runs from the directory or the line's database and prints the error itself, under the
// name of the calling command; the caller only has to return a failure code.
std::optional<std::vector<RunRecord>> Load(const Common& c, const char* command) {
  const std::string serial = c.serial.value_or("");
  auto runs = c.db.empty() ? ReadRuns(c.dir, c.since_ms) : ReadLineRuns(c.db, c.since_ms, serial);
  if (!runs.ok()) {
    std::fprintf(stderr, "hollowstave %s: %s\n", command, runs.status().message().c_str());
    return std::nullopt;
  }
  // The database read gets the serial number as an argument; the directory read does not, so its
  // runs are filtered here by exact comparison.
  if (c.serial && c.db.empty()) {
    std::erase_if(*runs, [&](const RunRecord& r) { return r.serial != serial; });
  }
  return std::move(*runs);
}

// --label, --order and --limit: the runs of the labelled unit, ordered by
// their start (as read) or end, then the newest `limit` of them.
void OrderAndLimit(const Common& c, std::vector<RunRecord>* runs) {
  // The label filter has to run before the limit: --label X --limit 5 means the five newest runs
  // of that unit, not those of its runs that happen to be among the newest five.
  if (c.label) std::erase_if(*runs, [&](const RunRecord& r) { return r.label != *c.label; });
  if (c.by_end) {
    // A stable sort keeps runs that ended in the same millisecond in the order they were read.
    std::stable_sort(runs->begin(), runs->end(),
                     [](const RunRecord& a, const RunRecord& b) { return a.ended_ms < b.ended_ms; });
  }
  // The list runs from oldest to newest, so the surplus is cut from the front: of 10 runs with a
  // limit of 3 the first 7 go. A limit of 0 cuts nothing.
  if (c.limit && runs->size() > c.limit) runs->erase(runs->begin(), runs->end() - c.limit);
}

// The yield: the station's file counts it in the database, whatever its
// size; the line's database is read whole.
std::optional<YieldReport> LoadYield(const Common& c) {
  // Here the runs are loaded into memory and counted by ComputeYield, while a directory's records
  // are counted by ReadYield. Both return a YieldReport, so the printing does not care which was
  // used.
  if (!c.db.empty()) {
    auto runs = Load(c, "yield");
    if (!runs) return std::nullopt;
    return ComputeYield(*runs, c.choice);
  }
  auto records = Records::Open(c.dir, RecordsAccess::kRead);
  // A failed open is carried on as the report's status, so both kinds of failure share the one
  // message below. *records is touched only when the open succeeded.
  auto report = records.ok() ? ReadYield(**records, c.since_ms, c.choice, 0)
                             : StatusOr<YieldReport>(records.status());
  if (!report.ok()) {
    std::fprintf(stderr, "hollowstave yield: %s\n", report.status().message().c_str());
    return std::nullopt;
  }
  return std::move(*report);
}

}  // namespace

int RecordsCommand(const Args& args) {
  // Handled ahead of ParseCommon, which would refuse --help as an unknown option. It counts only
  // as the sole argument.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kRecordsUsage, stdout);
    return kExitOk;
  }
  std::string error;
  auto c = ParseCommon(args, "--format", {"table", "csv", "json"}, &error, true);
  if (!c) {
    std::fprintf(stderr, "hollowstave records: %s\n%s", error.c_str(), kRecordsUsage);
    return kExitUsage;
  }
  auto runs = Load(*c, "records");
  if (!runs) return kExitFailure;
  // Applied before the format is chosen, so table, CSV and JSON show the same runs in the same
  // order.
  OrderAndLimit(*c, &*runs);
  const std::string format = c->choice.empty() ? "table" : c->choice;
  if (format == "json") {
    nlohmann::json all = nlohmann::json::array();
    for (const RunRecord& r : *runs) all.push_back(RunJson(r));
    // Device text need not be valid UTF-8, and by default dump throws on such bytes. The replace
    // handler writes a replacement character for them, so one odd record does not end the whole
    // listing.
    std::printf("%s\n", all.dump(1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (format == "csv") {
    // The 22 names here must stay in step with the 22 conversions and arguments of the row below;
    // a new column has to be added in all three places.
    std::printf("id,port,serial,result,failure_text,started_at,ended_at,duration_ms,"
                "boot_version,identity,packages,exit_code,signal,left_during_run,"
                "physical_id,interface_path,log,station,host,manifests,images,label\r\n");
    for (const RunRecord& r : *runs) {
      // Text fields go through Csv(), while numbers and formatted times do not. The temporary
      // strings behind the c_str() calls live until printf returns, so they can be used directly
      // here.
      std::printf("%lld,%d,%s,%s,%s,%s,%s,%lld,%s,%s,%s,%s,%s,%d,%s,%s,%s,%s,%s,%s,%s,%s\r\n",
                  static_cast<long long>(r.id), r.port, Csv(r.serial).c_str(),
                  Csv(r.result).c_str(), Csv(r.failure_text).c_str(), IsoTime(r.started_ms).c_str(),
                  IsoTime(r.ended_ms).c_str(), static_cast<long long>(r.ended_ms - r.started_ms),
                  Csv(r.boot_version).c_str(), Csv(r.identity).c_str(),
                  Csv(PackagesText(r)).c_str(), OptionalText(r.exit_code).c_str(),
                  OptionalText(r.signal).c_str(), r.left_during_run ? 1 : 0,
                  Csv(r.physical_id).c_str(), Csv(r.interface_path).c_str(),
                  Csv(r.log_path).c_str(), Csv(r.station).c_str(), Csv(r.host).c_str(),
                  Csv(ManifestsText(r)).c_str(), Csv(ImagesText(r)).c_str(), Csv(r.label).c_str());
    }
  } else {
    // The line's database holds every station's runs: say whose.
    const bool line = !c->db.empty();
    const std::string started = "started (" + LocalZoneName(WallMs()) + ")";
    // The station heading is 22 characters wide, the same as the padded name and space built for
    // each row. For a single station both are empty and the column disappears.
    std::printf("%-6s %s%-4s %-16s %-19s %-24s %8s  %s\n", "id", line ? "station@host          " : "",
                "port", "serial", "result", started.c_str(), "seconds", "packages / failure");
    for (const RunRecord& r : *runs) {
      // Serials and failure texts are device text: escaped for the terminal.
      const std::string detail = (r.label.empty() ? "" : "label " + r.label + "; ") +
                                 (r.failure_text.empty() ? PackagesText(r) : r.failure_text);
      std::string who;
      if (line) {
        // Escaped before padding, since escaping can lengthen the text and the width has to be
        // that of what is printed.
        who = Shown(r.station + "@" + r.host);
        // The max keeps resize from cutting. A name of 9 characters is filled up to 21 and gets
        // one more space, 22 in all; a name of 30 stays whole and pushes the rest of its row to
        // the right.
        who.resize(std::max<size_t>(who.size(), 21), ' ');
        who += ' ';
      }
      // The whole serial, even past its column: two serials that differ
      // only at the end must not read the same.
      std::printf("%-6lld %s%-4d %-16s %-19s %-24s %8.1f  %s\n", static_cast<long long>(r.id),
                  who.c_str(), r.port, Shown(r.serial).c_str(), Shown(r.result).c_str(),
                  LocalTimeText(r.started_ms).c_str(),
                  static_cast<double>(r.ended_ms - r.started_ms) / 1000.0, Shown(detail).c_str());
    }
  }
  return kExitOk;
}

int YieldCommand(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kYieldUsage, stdout);
    return kExitOk;
  }
  std::string error;
  // No list options are asked for, so yield refuses --serial, --label, --order and --limit as
  // unknown.
  auto c = ParseCommon(args, "--by", {"hour", "package", "port"}, &error);
  if (!c) {
    std::fprintf(stderr, "hollowstave yield: %s\n%s", error.c_str(), kYieldUsage);
    return kExitUsage;
  }
  const auto loaded = LoadYield(*c);
  if (!loaded) return kExitFailure;
  const YieldReport& report = *loaded;
  // With no terminals there is nothing to take a percentage of, so a plain sentence is printed,
  // and the exit code is still 0.
  if (report.total.units == 0) {
    std::printf("first-pass yield: no units yet\n");
  } else {
    // Terminals and runs are separate counts: a terminal that failed and was tried again is one
    // unit with more than one run.
    std::printf("first-pass yield: %d of %d terminals (%.1f%%), %zu runs\n", report.total.passed,
                report.total.units, report.total.Percent(), report.runs);
    std::printf("final yield: %d of %d terminals (%.1f%%)\n", report.total.passed_final,
                report.total.units, report.total.FinalPercent());
  }
  // Printed only when --by was given. The chosen word also serves as the heading of the first
  // column.
  if (!c->choice.empty()) {
    std::printf("\n%-32s %8s %8s %8s %8s\n", c->choice.c_str(), "units", "passed", "yield", "final");
    for (const auto& [key, t] : report.groups) {
      // The percentages are seven wide plus the sign, which makes eight and lines them up with the
      // headings. The key can be a package's text, so it is escaped.
      std::printf("%-32s %8d %8d %7.1f%% %7.1f%%\n", Shown(key).c_str(), t.units, t.passed,
                  t.Percent(), t.FinalPercent());
    }
  }
  // These count runs and not terminals, so a terminal that passed later still has its earlier
  // failure in the list, and the sum can exceed the number of failed units.
  if (!report.failures.empty()) {
    std::printf("\nfailures by text (all runs):\n");
    for (const auto& [count, text] : report.failures) {
      std::printf("%6d  %s\n", count, Shown(text).c_str());
    }
  }
  return kExitOk;
}

}  // namespace station
