// What `records`, `yield` and the dashboard read: the --since reader, the
// yield counted by the database against the same yield counted over every
// run in memory, and the newest units since a time.
#include "station/records/records_query.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "station/common/testing/scoped_time_zone.h"
#include "station/records/records_testing.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

constexpr int64_t kNow = 1'797'330'000'000;  // 2026-12-15T10:20:00Z

TEST(Since, ReadsDatesAndSpansBackFromNow) {
  const testing::ScopedTimeZone utc("UTC0");
  const std::pair<const char*, int64_t> cases[] = {
      {"90s", kNow - 90'000},
      {"90m", kNow - 90 * 60'000},
      {"8h", kNow - 8 * 3'600'000},
      {"2d", kNow - 2 * 86'400'000},
      {"1797330000s", 0},  // back to the epoch exactly
      {"2026-12-15", 1'797'292'800'000},
      {"2026-12-15T09:30", 1'797'327'000'000},
      {"2026-12-15T09:30Z", 1'797'327'000'000},
      {"2026-12-15T09:30:07", 1'797'327'007'000},
      {"2026-12-15T09:30:07Z", 1'797'327'007'000},
      {"1970-01-01", 0},
      {"2024-02-29", 1'709'164'800'000},
      {"2000-02-29T23:59:59", 951'868'799'000},
      {"2027-01-01", 1'798'761'600'000},
      {"9999-12-31T23:59:59", 253'402'300'799'000},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto since = ParseSince(text, kNow);
    ASSERT_TRUE(since.ok()) << since.status().message();
    EXPECT_EQ(want, *since);
  }
}

TEST(Since, RefusesDaysAndTimesThatDoNotExistAndAnythingBefore1970) {
  const testing::ScopedTimeZone utc("UTC0");
  const std::pair<const char*, const char*> cases[] = {
      // No such day: never rolled over into the next month.
      {"2026-02-30", "no such day"},
      {"2026-02-29", "no such day"},
      {"2100-02-29", "no such day"},
      {"2026-04-31", "no such day"},
      {"2026-13-01", "no such day"},
      {"2026-00-10", "no such day"},
      {"2026-12-00", "no such day"},
      // No such time: never the next day.
      {"2026-12-15T25:00", "no such time of day"},
      {"2026-12-15T24:00", "no such time of day"},
      {"2026-12-15T23:60", "no such time of day"},
      {"2026-12-15T23:59:60", "no such time of day"},
      // Before any run: a date, or a span reaching back past 1970.
      {"1969-12-31T23:59:59", "before 1970"},
      {"0000-01-01", "before 1970"},
      {"99999999999d", "reaches back before 1970"},
      {"20804d", "reaches back before 1970"},
      {"1797330001s", "reaches back before 1970"},
      // Not a form it reads.
      {"", "cannot read"},
      {"m", "cannot read"},
      {"90", "cannot read"},
      {"90w", "cannot read"},
      {"-5d", "cannot read"},
      {"+5d", "cannot read"},
      {"999999999999d", "cannot read"},
      {"99999999999999999999h", "cannot read"},
      {"yesterday", "cannot read"},
      {"2026-12-1", "cannot read"},
      {" 2026-12-15", "cannot read"},
      {"+026-12-15", "cannot read"},
      {"2026-12-15 09:30", "cannot read"},
      {"2026-12-15T9:30", "cannot read"},
      {"2026-12-15T09:30:00X", "cannot read"},
      {"2026-12-15T09:30:00.5", "cannot read"},
      {"2026-12-15T09", "cannot read"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    const auto since = ParseSince(text, kNow);
    ASSERT_FALSE(since.ok()) << *since;
    EXPECT_NE(std::string::npos, since.status().message().find(why)) << since.status().message();
  }
}

TEST(Since, ADateOrTimeWithoutZIsTheStationsLocalTime) {
  // A date "today" east of UTC starts the evening before in UTC: read as
  // UTC, --since <today> there would leave the morning's runs out.
  const struct {
    const char* tz;
    const char* text;
    int64_t want;  // -1: refused, before 1970
  } cases[] = {
      {"XST-5:30", "2026-12-15", 1'797'273'000'000},             // 2026-12-14T18:30Z
      {"XST-5:30", "2026-12-15T09:30Z", 1'797'327'000'000},      // Z: UTC whatever the zone
      {"XST-5:30", "1970-01-01", -1},                            // 1969-12-31T18:30Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T12:00", 1'782'900'000'000},  // summer, +2
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-15T12:00", 1'797'332'400'000},  // winter, +1
      {"XST+8", "2026-12-15T02:00:00", 1'797'292'800'000 + 10 * 3'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.text);
    const testing::ScopedTimeZone zone(c.tz);
    const auto since = ParseSince(c.text, kNow);
    if (c.want < 0) {
      ASSERT_FALSE(since.ok());
      EXPECT_NE(std::string::npos, since.status().message().find("before 1970"));
    } else {
      ASSERT_TRUE(since.ok()) << since.status().message();
      EXPECT_EQ(c.want, *since);
    }
  }
}

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kT0 = 1'797'292'800'000;  // 2026-12-15T00:00:00Z

// A run as the tables below write it: the fields a yield looks at.
struct TestRun {
  std::string serial;
  std::string result;
  std::string failure_text;
  int port;
  int64_t started_ms;
  std::vector<FlashedPackage> packages;
  std::string interface_path;  // empty: one of the serial's own
};

TestRun Ran(std::string serial, std::string result, std::string failure_text = "", int port = 1,
            int64_t started_ms = kT0, std::vector<FlashedPackage> packages = {},
            std::string interface_path = "") {
  return {std::move(serial), std::move(result), std::move(failure_text), port, started_ms,
          std::move(packages), std::move(interface_path)};
}

// The records of `runs` in the scratch folder `dir`, ids in that order.
std::unique_ptr<Records> Store(const std::string& dir, const std::vector<TestRun>& runs) {
  auto writer = Value(Records::Open(dir, RecordsAccess::kWrite));
  if (!writer) return nullptr;
  for (const TestRun& run : runs) {
    RunRecord r;
    r.serial = run.serial;
    r.interface_path = run.interface_path.empty() ? "path-" + run.serial : run.interface_path;
    r.result = run.result;
    r.failure_text = run.failure_text;
    r.port = run.port;
    r.started_ms = run.started_ms;
    r.ended_ms = run.started_ms + 1000;
    r.packages = run.packages;
    const Status stored = writer->Insert(&r);
    EXPECT_TRUE(stored.ok()) << stored.message();
  }
  return Value(Records::Open(dir, RecordsAccess::kRead));
}

void ExpectSameYield(const YieldReport& want, const YieldReport& got) {
  EXPECT_EQ(want.runs, got.runs);
  EXPECT_EQ(std::make_tuple(want.total.units, want.total.passed, want.total.passed_final),
            std::make_tuple(got.total.units, got.total.passed, got.total.passed_final));
  ASSERT_EQ(want.groups.size(), got.groups.size());
  for (auto w = want.groups.begin(), g = got.groups.begin(); w != want.groups.end(); ++w, ++g) {
    EXPECT_EQ(w->first, g->first);
    EXPECT_EQ(std::make_tuple(w->second.units, w->second.passed, w->second.passed_final),
              std::make_tuple(g->second.units, g->second.passed, g->second.passed_final))
        << w->first;
  }
  EXPECT_EQ(want.failures, got.failures);
  EXPECT_EQ(want.failure_texts, got.failure_texts);
}

const FlashedPackage kBoot{0, "M50*V2.10", "V2.10"};
const FlashedPackage kApp{1, "M50*V1", "V7"};
const FlashedPackage kApp8{1, "M50*V1", "V8"};

TEST(Yield, TheDatabaseCountsWhatTheRunsInMemoryGive) {
  const std::string failed = kResultFailed, done = kResultDone, boot = kResultBootloader;
  const struct Case {
    const char* name;
    std::vector<TestRun> runs;
  } cases[] = {
      {"no runs", {}},
      {"one done", {Ran("A", done)}},
      {"the first run decides, not a later pass",
       {Ran("A", failed, "remote: partition locked"), Ran("A", done), Ran("B", done),
        Ran("B", failed, "x")}},
      {"a boot-loader update and the run after it are one pass",
       {Ran("A", boot), Ran("A", done), Ran("B", boot), Ran("B", failed, "remote: locked"),
        Ran("C", boot)}},
      {"no serial: the interface path is the unit, and may meet a serial",
       {Ran("", done, "", 1, kT0, {}, "usb-1"), Ran("", failed, "f", 2, kT0, {}, "usb-1"),
        Ran("", failed, "f", 3, kT0, {}, "usb-2"), Ran("usb-2", done, "", 4, kT0, {}, "elsewhere")}},
      {"groups by hour, port and packages, stored out of slot order",
       {Ran("A", done, "", 3, kT0 + kHour / 2, {kBoot, kApp}),
        Ran("B", failed, "f", 12, kT0 + 3 * kHour, {kApp8, kBoot}),
        Ran("C", done, "", 3, kT0 + 3 * kHour + 1, {kApp8, kBoot}),
        Ran("D", done, "", 2, kT0 + 25 * kHour), Ran("E", failed, "g", 2, kT0 - 1, {kApp})}},
      {"failures by count, then by text; any bytes in them",
       {Ran("A", failed, "b"), Ran("B", failed, "a"), Ran("C", kResultCrashed), Ran("D", failed, "b"),
        Ran("E", kResultStuck, "no progress: 60 s"), Ran("F", kResultNoMatch),
        Ran("G", failed, std::string("nul\0after\x1b[31m", 14)), Ran("H", failed, "a: b"),
        Ran("I", "failed: a", "b")}},
      {"ids decide, not start times: the later id started first",
       {Ran("A", failed, "f", 1, kT0 + 10), Ran("A", done, "", 2, kT0 + 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    auto records = Store(scratch.path(), c.runs);
    ASSERT_TRUE(records);
    for (const int64_t since : {int64_t{0}, kT0, kT0 + kHour, kT0 + 100 * kHour}) {
      const auto runs = Value(records->Since(since));
      for (const char* by : {"", "hour", "port", "package"}) {
        SCOPED_TRACE(std::string("since ") + IsoTime(since) + " by '" + by + "'");
        const auto counted = ReadYield(*records, since, by, 0);
        ASSERT_TRUE(counted.ok()) << counted.status().message();
        ExpectSameYield(ComputeYield(runs, by), *counted);
      }
    }
  }
}

// First pass by a unit's first run, final by its last: a retry that passed
// counts in the final yield only, a unit that failed after passing in
// neither; the unit stays in the group of its first run.
TEST(Yield, TheFinalYieldTakesEachUnitsLastRun) {
  const std::string failed = kResultFailed, done = kResultDone, boot = kResultBootloader;
  const std::string lost = "status read failed (error -7: LIBUSB_ERROR_TIMEOUT)";
  ScratchDir scratch;
  auto records = Store(scratch.path(), {Ran("A", failed, lost, 1), Ran("A", done, "", 2),
                                        Ran("B", done, "", 1), Ran("B", failed, lost, 1),
                                        Ran("C", boot), Ran("C", failed, lost), Ran("C", done),
                                        Ran("D", failed, lost), Ran("D", failed, lost)});
  ASSERT_TRUE(records);
  const auto counted = ReadYield(*records, 0, "port", 0);
  ASSERT_TRUE(counted.ok()) << counted.status().message();
  EXPECT_EQ(std::make_tuple(4, 1, 2), std::make_tuple(counted->total.units, counted->total.passed,
                                                       counted->total.passed_final));
  const YieldTally& port1 = counted->groups.at("1");
  EXPECT_EQ(std::make_tuple(4, 1, 2), std::make_tuple(port1.units, port1.passed, port1.passed_final));
  ExpectSameYield(ComputeYield(Value(records->Since(0)), "port"), *counted);
}

TEST(Yield, ABoundKeepsTheMostFrequentFailuresAndCountsTheRest) {
  ScratchDir scratch;
  std::vector<TestRun> runs;
  for (int i = 0; i < 12; ++i) {
    runs.push_back(Ran("T" + std::to_string(i), kResultFailed, "f" + std::to_string(i % 4)));
  }
  auto records = Store(scratch.path(), runs);
  ASSERT_TRUE(records);
  const auto report = ReadYield(*records, 0, "", 2);
  ASSERT_TRUE(report.ok()) << report.status().message();
  const std::vector<std::pair<int, std::string>> most{{3, "failed: f0"}, {3, "failed: f1"}};
  EXPECT_EQ(most, report->failures);
  EXPECT_EQ(4u, report->failure_texts);
  EXPECT_EQ(12, report->total.units);
}

TEST(Units, TheNewestSinceATimeOldestFirstWithTheirPackagesAndTheTotal) {
  ScratchDir scratch;
  std::vector<TestRun> runs;
  for (int i = 0; i < 10; ++i) {
    runs.push_back(Ran("T" + std::to_string(i), kResultDone, "", i, kT0 + i * kHour, {{i, "G", "V"}}));
  }
  // Later runs that started before others: the newest are by id.
  runs[7].started_ms = kT0;
  runs[8].started_ms = kT0 + 4 * kHour + 1;
  auto records = Store(scratch.path(), runs);
  ASSERT_TRUE(records);
  struct Case {
    int64_t since;
    int limit;
    int64_t total;
    std::vector<std::string> serials;
  } cases[] = {
      {0, 100, 10, {"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9"}},
      {0, 1, 10, {"T9"}},
      {kT0 + 4 * kHour, 3, 5, {"T6", "T8", "T9"}},
      {kT0 + 4 * kHour, 5, 5, {"T4", "T5", "T6", "T8", "T9"}},
      {kT0 + 4 * kHour, 6, 5, {"T4", "T5", "T6", "T8", "T9"}},
      {kT0 + 9 * kHour, 2, 1, {"T9"}},
      {kT0 + 10 * kHour, 2, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(IsoTime(c.since) + " limit " + std::to_string(c.limit));
    const auto page = ReadUnits(*records, c.since, c.limit);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(c.total, page->total);
    std::vector<std::string> serials;
    for (const RunRecord& r : page->units) {
      serials.push_back(r.serial);
      ASSERT_EQ(1u, r.packages.size());
      EXPECT_EQ(r.port, r.packages[0].slot) << r.serial;
    }
    EXPECT_EQ(c.serials, serials);
  }
}

}  // namespace
}  // namespace station
