// The line's PostgreSQL database against a real server, started by
// tests/e2e/pg_server.py, which passes its URI in HS_TEST_PG_URI: a run is
// stored once however often it is sent, stations are told apart, device
// bytes that are not UTF-8 do not hold up the queue, a newer schema is
// refused, and the sender drains the station's file.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "station/records/record_sink.h"
#include "station/records/records_pg.h"
#include "platform/testing/scratch_dir.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

class LineRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("HS_TEST_PG_URI");
    ASSERT_TRUE(uri) << "run through tests/e2e/pg_server.py";
    uri_ = uri;
    Sql("DROP TABLE IF EXISTS run_packages, runs, hollowstave_schema");
  }
  std::string Sql(const std::string& sql) {
    PGconn* c = PQconnectdb(uri_.c_str());
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql.c_str());
    const auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(c);
    std::string out = status == PGRES_TUPLES_OK && PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(c);
    return out;
  }
  static RunRecord Run(int64_t id, const std::string& serial) {
    RunRecord r;
    r.id = id;
    r.station = "Line A";
    r.host = "bench-1";
    r.serial = serial;
    r.result = kResultDone;
    r.exit_code = 0;
    r.started_ms = 1797326923337 + id;
    r.ended_ms = r.started_ms + 1500;
    r.packages = {{0, "M50*V2", "V2"}, {1, "G \"quoted\" \\ {a,b}", "V7"}};
    return r;
  }
  std::string uri_;
};

TEST_F(LineRecordsTest, ARunIsStoredOnceAndStationsAreToldApart) {
  std::string error;
  auto db = LineRecords::Connect(uri_, &error);
  ASSERT_TRUE(db) << error;
  RunRecord a = Run(1, "T1");
  a.failure_text = "remote: \xff\xfe bad \xc3";
  a.result = kResultFailed;
  a.signal = 9;
  a.exit_code.reset();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Send(a, &error)) << error;
  RunRecord other = Run(1, "T2");
  other.station = "Line B";
  other.started_ms += 1;
  ASSERT_TRUE(db->Send(other, &error)) << error;
  RunRecord same_caption_other_host = Run(1, "T3");
  same_caption_other_host.host = "bench-2";
  same_caption_other_host.started_ms += 2;
  same_caption_other_host.ended_ms += 2;
  ASSERT_TRUE(db->Send(same_caption_other_host, &error)) << error;

  EXPECT_EQ("3", Sql("SELECT count(*) FROM runs"));
  EXPECT_EQ("6", Sql("SELECT count(*) FROM run_packages"));
  auto runs = db->Since(0, &error);
  ASSERT_EQ(3u, runs.size()) << error;
  EXPECT_EQ("remote: \xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd", runs[0].failure_text);
  EXPECT_EQ(9, runs[0].signal);
  EXPECT_FALSE(runs[0].exit_code);
  ASSERT_EQ(2u, runs[0].packages.size());
  EXPECT_EQ("G \"quoted\" \\ {a,b}", runs[0].packages[1].group);
  EXPECT_EQ("Line B", runs[1].station);
  EXPECT_EQ("bench-2", runs[2].host);
  EXPECT_EQ(1500, runs[2].ended_ms - runs[2].started_ms);
  EXPECT_EQ(2u, db->Since(a.started_ms + 1, &error).size());
}

TEST_F(LineRecordsTest, ANewerSchemaIsRefused) {
  std::string error;
  ASSERT_TRUE(LineRecords::Connect(uri_, &error)) << error;
  Sql("UPDATE hollowstave_schema SET version = 99");
  EXPECT_FALSE(LineRecords::Connect(uri_, &error));
  EXPECT_NE(std::string::npos, error.find("newer")) << error;
}

TEST_F(LineRecordsTest, TheSenderDrainsTheStationsFileAndNamesOldRuns) {
  ScratchDir scratch;
  std::string error;
  auto local = Records::Open(scratch.path(), false, &error);
  ASSERT_TRUE(local) << error;
  for (int i = 0; i < 130; ++i) {  // more than one batch
    RunRecord r = Run(0, "S" + std::to_string(i));
    if (i == 0) r.station = r.host = "";  // as an upgraded first-schema file has them
    ASSERT_TRUE(local->Insert(&r, &error)) << error;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SinkStatus> seen;
  {
    RecordSink sink(scratch.path(), uri_, "Line C", "bench-9", [&](const SinkStatus& s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
      cv.notify_all();
    });
    ASSERT_TRUE(sink.Start(&error)) << error;
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.empty(); }));
    EXPECT_TRUE(seen[0].reachable) << seen[0].text;
    EXPECT_EQ("PostgreSQL connected, 130 runs sent", seen[0].text);
    EXPECT_EQ(0, seen[0].queued);
  }
  EXPECT_EQ(0, local->CountUnsent());
  EXPECT_EQ("130", Sql("SELECT count(*) FROM runs"));
  EXPECT_EQ("S0", Sql("SELECT serial FROM runs WHERE station = 'Line C' AND host = 'bench-9'"));
}

}  // namespace
}  // namespace station
