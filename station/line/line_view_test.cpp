// The line view's figures against a real PostgreSQL server (started by
// tests/e2e/pg_server.py, its URI in HS_TEST_PG_URI): a small day of runs on
// four stations and what the view makes of them, and the notifications a
// heartbeat and a new run send the view.
#include "station/line/line_view.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

#include "station/records/records_pg.h"
#include "station/records/records_testing.h"

namespace station {
namespace {

constexpr int64_t kMinute = 60'000;

class LineViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("HS_TEST_PG_URI");
    ASSERT_TRUE(uri) << "run through tests/e2e/pg_server.py";
    uri_ = uri;
    auto db = LineConnection::Connect(uri_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    ASSERT_OK(
        db_->Run("TRUNCATE run_packages, runs, line_stations, line_package_set, "
                 "line_packages CASCADE",
                 "empty"));
  }
  std::string uri_;
  std::unique_ptr<LineConnection> db_;
};

TEST_F(LineViewTest, ADayOfRunsGivesEachStationsStateSetAndFirstPassYield) {
  // Slot 1 of every station: one package.
  const std::string p1(64, 'a');
  ASSERT_OK(
      db_->Run("INSERT INTO line_packages (sha256, name, size, chunks, manifest_sha256, "
               "signer, trusted_comment) VALUES ('" +
                   p1 + "', 'fw.zip', 1, 0, '', '', '')",
               "package"));
  ASSERT_OK(db_->Run(
      "INSERT INTO line_package_set (slot, stations, package) VALUES (1, '*', '" + p1 + "')",
      "set"));
  const std::string published = SetDigest({{1, p1}});
  // A flashes 2 of 16 on the published set; B idles on none; C stopped
  // beating an hour ago; D sends runs and never beats.
  ASSERT_OK(SendHeartbeat(*db_, {"A", "h1", "1.0", published, 16, 2, 0, ""}));
  ASSERT_OK(SendHeartbeat(*db_, {"B", "h2", "1.0", "", 16, 0, 3, "refused"}));
  ASSERT_OK(SendHeartbeat(*db_, {"C", "h3", "1.0", published, 8, 0, 0, ""}));
  ASSERT_OK(
      db_->Run("UPDATE line_stations SET last_seen = now() - interval '1 hour' "
               "WHERE station = 'C'",
               "age"));

  const int64_t since = 1797324000000;  // on an hour
  const struct {
    const char* station;
    const char* serial;
    const char* result;
    const char* failure;
    int64_t minute;  // after `since`
    int attempt;
  } runs[] = {
      {"A", "U1", kResultDone, "", 1, 1},
      {"A", "U2", kResultFailed, "remote: flash failed", 2, 1},
      {"A", "U2", kResultDone, "", 3, 2},  // a retry: passes, but not first
      {"B", "U3", kResultFailed, "remote: flash failed", 4, 1},
      {"B", "U1", kResultFailed, "remote: <b>late</b>", 5, 1},  // U1 counts at A
      {"B", "U4", kResultBootloader, "", 6, 1},                 // with the run after it, one pass
      {"B", "U4", kResultDone, "", 7, 1},
      {"D", "U6", kResultCrashed, "", 61, 1},
      {"A", "U0", kResultFailed, "yesterday", -60, 1},  // before the day
  };
  auto sink = LineRecords::Connect(uri_);
  ASSERT_TRUE(sink.ok());
  int64_t id = 0;
  for (const auto& r : runs) {
    RunRecord run;
    run.id = ++id;
    run.station = r.station;
    run.host = std::string("h") + static_cast<char>('1' + (r.station[0] - 'A'));
    run.serial = r.serial;
    run.result = r.result;
    run.failure_text = r.failure;
    run.started_ms = since + r.minute * kMinute;
    run.ended_ms = run.started_ms + 1000;
    run.attempt = r.attempt;
    ASSERT_OK((*sink)->Send(run));
  }

  const LineFigures f = Value(ReadLineFigures(*db_, since, since + 90 * kMinute));
  // The line: U1 U2 U3 U4 U6, first passes U1 U4, final passes U2 U4 (U1's
  // last run, at B, failed).
  EXPECT_EQ(5, f.line.total.units);
  EXPECT_EQ(2, f.line.total.passed);
  EXPECT_EQ(2, f.line.total.passed_final);
  EXPECT_EQ(8u, f.line.runs);
  const std::vector<std::pair<int, std::string>> failures = {
      {2, "failed: remote: flash failed"}, {1, "crashed"}, {1, "failed: remote: <b>late</b>"}};
  EXPECT_EQ(failures, f.line.failures);
  std::vector<int> per_hour;
  for (const auto& [hour, t] : f.hours) per_hour.push_back(t.units);
  EXPECT_EQ((std::vector<int>{4, 1}), per_hour);

  const struct {
    const char* station;
    const char* state;
    bool matches;
    int units, passed, runs;
    const char* newest_serial;
  } want[] = {
      {"A", "flashing", true, 2, 1, 3, "U2"},
      {"B", "online", false, 2, 1, 4, "U4"},
      {"C", "offline", true, 0, 0, 0, ""},
      {"D", "unknown", false, 1, 0, 1, "U6"},
  };
  ASSERT_EQ(std::size(want), f.stations.size());
  const nlohmann::json json = LineFiguresJson(f);
  for (size_t i = 0; i < std::size(want); ++i) {
    const StationFigures& s = f.stations[i];
    SCOPED_TRACE(want[i].station);
    EXPECT_EQ(want[i].station, s.row.beat.station);
    EXPECT_EQ(want[i].state, s.State());
    EXPECT_EQ(published, s.published);
    EXPECT_EQ(want[i].matches, json["stations"][i]["set_matches"].get<bool>());
    EXPECT_EQ(want[i].units, s.yield.units);
    EXPECT_EQ(want[i].passed, s.yield.passed);
    EXPECT_EQ(want[i].runs, s.runs);
    EXPECT_EQ(want[i].newest_serial, s.recent.empty() ? "" : s.recent.front().serial);
    EXPECT_EQ(want[i].state, json["stations"][i]["state"]);
  }
  EXPECT_EQ(2, json["stations"][0]["busy_ports"]);
  EXPECT_EQ(40.0, json["line"]["yield"]);

  // The view's reading with today's runs kept from before: the same.
  const auto runs_kept = Value(ReadRunsSince(*db_, since));
  EXPECT_EQ(json, LineFiguresJson(Value(ReadLineFigures(*db_, since, f.time_ms, runs_kept))));

  // Between whole readings the view reads the runs numbered after the
  // newest it holds: exactly those.
  ASSERT_GE(runs_kept.size(), 2u);
  const int64_t held = runs_kept[runs_kept.size() / 2].id;
  std::vector<int64_t> want_after, got_after;
  for (const RunRecord& r : runs_kept) {
    if (r.id > held) want_after.push_back(r.id);
  }
  for (const RunRecord& r : Value(ReadRunsSince(*db_, since, "", held))) {
    got_after.push_back(r.id);
  }
  std::sort(want_after.begin(), want_after.end());
  std::sort(got_after.begin(), got_after.end());
  EXPECT_EQ(want_after, got_after);
}

// What a connection LISTENing on the view's channel hears within a
// generous deadline after `change` ran on another connection.
TEST_F(LineViewTest, AHeartbeatAndANewRunEachNotifyTheView) {
  PGconn* listener = PQconnectdb(uri_.c_str());
  ASSERT_EQ(CONNECTION_OK, PQstatus(listener));
  PQclear(PQexec(listener, (std::string("LISTEN ") + kLineViewChannel).c_str()));
  const auto heard = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{PQsocket(listener), POLLIN, 0};
      ::poll(&fd, 1, 1000);
      PQconsumeInput(listener);
      if (PGnotify* note = PQnotifies(listener)) {
        const std::string payload = note->extra;
        PQfreemem(note);
        return payload;
      }
    }
    return "";
  };
  ASSERT_OK(SendHeartbeat(*db_, {"A", "h1", "1.0", "", 16, 0, 0, ""}));
  EXPECT_EQ("line_stations", heard());
  RunRecord run;
  run.id = 1;
  run.station = "A";
  run.host = "h1";
  run.result = kResultDone;
  ASSERT_OK(Value(LineRecords::Connect(uri_))->Send(run));
  EXPECT_EQ("runs", heard());
  PQfinish(listener);
}

}  // namespace
}  // namespace station
