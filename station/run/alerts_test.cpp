// The alert rules as a pure evaluator: events in, one "raised" per
// episode and one "cleared" when it ends out.
#include "station/run/alerts.h"

#include <gtest/gtest.h>

#include "station/records/run_record.h"

namespace station {
namespace {

// Leaves now_ms at 0, which is harmless here because no case mixes run ends with the timed rules.
AlertInput Ended(int port, const char* result, bool first = true, bool last = true) {
  return {.kind = AlertInput::kRunEnded, .port = port, .result = result, .first = first,
          .last = last};
}
AlertInput Fail(int port, bool first = true, bool last = true) {
  return Ended(port, kResultFailed, first, last);
}
AlertInput Pass(int port) { return Ended(port, kResultDone); }
AlertInput OnPort(AlertInput::Kind kind, int port) { return {.kind = kind, .port = port}; }
// Takes seconds and stores milliseconds, so the steps can be read against limits that the settings
// give in seconds.
AlertInput Pending(int64_t count, int64_t seconds) {
  return {.kind = AlertInput::kRecordsPending, .now_ms = seconds * 1000, .count = count};
}
AlertInput Database(bool reachable, int64_t seconds) {
  return {.kind = AlertInput::kLineDatabase, .now_ms = seconds * 1000, .reachable = reachable};
}
AlertInput Tick(int64_t seconds) { return {.kind = AlertInput::kTick, .now_ms = seconds * 1000}; }

// "+rule@port" raised, "-rule" cleared.
std::string Label(const AlertEvent& a) {
  // The port appears only when the event has one, so a station-wide alert such as the yield reads
  // "+yield".
  return (a.raised ? "+" : "-") + a.rule + (a.port ? "@" + std::to_string(*a.port) : "");
}

// One input and the exact alerts it must give, in order; an empty list demands silence.
struct Step {
  AlertInput input;
  std::vector<std::string> alerts;
};

// Time comes only from the inputs, so waits of many seconds are tested without sleeping.
TEST(AlertRulesTest, EachRuleRaisesOncePerEpisodeAndClearsWhenItEnds) {
  const struct {
    const char* name;
    const char* ini;  // [STATION] lines
    // In the yield case the fifth unit fills the window with 3 passes of 5, 60%, which raises. The
    // next pass pushes out a failure: 4 of 5 is 80%, not below the limit, so it clears. One
    // failure then replaces the other old one and leaves 80%; a second makes it 60% and raises
    // again. In the database case the outage at 20 s is reported again at 40 s without restarting
    // the clock, so the alert comes at 50 s, not 70 s.
    std::vector<Step> steps;
  } cases[] = {
      {"failures in a row, counted per port",
       "alert_failures_in_row=3",
       {{Fail(1), {}},
        {Fail(1), {}},
        {Fail(2), {}},
        {Fail(1), {"+failures_in_row@1"}},
        {Fail(1), {}},
        {Pass(2), {}},
        {Pass(1), {"-failures_in_row@1"}},
        {Fail(1), {}}}},
      {"a failure run again is not yet the unit's last word; a boot-loader update is neither",
       "alert_failures_in_row=2",
       {{Fail(1, true, false), {}},
        {Fail(1, false, false), {}},
        {Fail(1, false, true), {}},
        {Ended(1, kResultBootloader), {}},
        {Ended(1, kResultCrashed), {"+failures_in_row@1"}}}},
      {"first-pass yield over the latest units, first attempts only",
       "alert_yield_percent=80\nalert_yield_units=5",
       {{Fail(1), {}},
        {Fail(2), {}},
        {Pass(1), {}},
        {Pass(2), {}},
        {Pass(3), {"+yield"}},
        {Ended(1, kResultDone, /*first=*/false), {}},
        {Fail(1, /*first=*/false), {}},
        {Pass(3), {"-yield"}},
        {Ended(4, kResultBootloader), {}},
        {Fail(4), {}},
        {Fail(4), {"+yield"}}}},
      {"fewer units than the window decide nothing",
       "alert_yield_percent=99\nalert_yield_units=3",
       {{Fail(1), {}}, {Fail(1), {}}, {Fail(1), {"+yield"}}}},
      {"a stuck port, until its worker speaks or its run ends",
       "alert_stuck=1",
       {{OnPort(AlertInput::kStuck, 4), {"+stuck@4"}},
        {OnPort(AlertInput::kStuck, 4), {}},
        {OnPort(AlertInput::kStuck, 5), {"+stuck@5"}},
        {OnPort(AlertInput::kAlive, 4), {"-stuck@4"}},
        {OnPort(AlertInput::kAlive, 4), {}},
        {Ended(5, kResultStuck), {"-stuck@5"}}}},
      {"records pending longer than the limit",
       "alert_pending_seconds=60",
       {{Pending(2, 0), {}},
        {Tick(59), {}},
        {Tick(60), {"+records_pending"}},
        {Pending(3, 61), {}},
        {Tick(500), {}},
        {Pending(0, 501), {"-records_pending"}},
        {Tick(600), {}}}},
      {"the line database away longer than the limit; a short blip is no alert",
       "alert_db_away_seconds=30",
       {{Database(false, 0), {}},
        {Database(true, 10), {}},
        {Database(false, 20), {}},
        {Database(false, 40), {}},
        {Tick(49), {}},
        {Tick(50), {"+db_away"}},
        {Tick(100), {}},
        {Database(true, 101), {"-db_away"}}}},
      {"every rule off by default",
       "",
       {{Fail(1), {}},
        {Fail(1), {}},
        {Fail(1), {}},
        {OnPort(AlertInput::kStuck, 1), {}},
        {Pending(1, 0), {}},
        {Database(false, 0), {}},
        {Tick(1'000'000), {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = ParseSettings("station.ini", std::string("[STATION]\n") + c.ini + "\n");
    ASSERT_TRUE(settings.ok()) << settings.status().message();
    // Built anew for each case, so no count or raised alert carries over to the next.
    AlertRules rules(*settings);
    // Each case with settings turns one rule on, so any() must be false for the empty one alone.
    EXPECT_EQ(*c.ini != '\0', rules.any());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      std::vector<std::string> got;
      for (const AlertEvent& a : rules.Apply(c.steps[i].input)) got.push_back(Label(a));
      // Steps have no names, so the index tells which one differed.
      EXPECT_EQ(c.steps[i].alerts, got) << "step " << i;
    }
  }
}

TEST(AlertRulesTest, TextsSayWhatHappenedAndWhere) {
  // Both limits are met by the same second unit, so one call must return two alerts and their
  // order is checked too.
  auto settings = ParseSettings("station.ini",
                                "[STATION]\nalert_failures_in_row=2\nalert_yield_percent=50\n"
                                "alert_yield_units=2\n");
  ASSERT_TRUE(settings.ok());
  AlertRules rules(*settings);
  // One failure is short of two in a row, and one unit does not fill the window of two.
  EXPECT_TRUE(rules.Apply(Fail(7)).empty());
  const auto raised = rules.Apply(Fail(7));
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(2u, raised.size());
  EXPECT_EQ("port 7: 2 units failed in a row", raised[0].text);
  EXPECT_EQ("first-pass yield 0% over the last 2 units, below 50%", raised[1].text);
  // The window now holds one failure and one pass: 1 * 100 / 2 is 50, which is not below 50, so
  // the yield clears along with the failures.
  const auto cleared = rules.Apply(Pass(7));
  ASSERT_EQ(2u, cleared.size());
  EXPECT_EQ("port 7: a unit passed after 2 failed in a row", cleared[0].text);
  EXPECT_EQ("first-pass yield 50% over the last 2 units, back at 50% or above", cleared[1].text);
}

}  // namespace
}  // namespace station
