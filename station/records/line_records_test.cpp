// The line's PostgreSQL database against a real server, started by
// tests/e2e/pg_server.py, which passes its URI in HS_TEST_PG_URI: a run is
// stored once however often it is sent, stations are told apart, device
// bytes that are not UTF-8 do not hold up the queue, every run column is
// in the line's schema and a run copies whole, a newer schema and a wrong
// password are refused and the sender says so, and it drains the
// station's file.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "station/records/record_sink.h"
#include "station/records/records_pg.h"
#include "station/records/records_testing.h"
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
  // The server's answer to `sql`, by its first two columns.
  std::map<std::string, std::string> Rows(const std::string& sql) {
    PGconn* c = PQconnectdb(uri_.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PGRES_TUPLES_OK, PQresultStatus(r)) << PQerrorMessage(c);
    std::map<std::string, std::string> rows;
    for (int i = 0; i < PQntuples(r); ++i) rows[PQgetvalue(r, i, 0)] = PQgetvalue(r, i, 1);
    PQclear(r);
    PQfinish(c);
    return rows;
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
  std::unique_ptr<LineRecords> Connect() {
    auto db = LineRecords::Connect(uri_);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(*db) : nullptr;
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
  auto db = Connect();
  ASSERT_TRUE(db);
  RunRecord a = Run(1, "T1");
  a.failure_text = "remote: \xff\xfe bad \xc3";
  a.result = kResultFailed;
  a.signal = 9;
  a.exit_code.reset();
  for (int i = 0; i < 3; ++i) ASSERT_OK(db->Send(a));
  RunRecord other = Run(1, "T2");
  other.station = "Line B";
  other.started_ms += 1;
  ASSERT_OK(db->Send(other));
  RunRecord same_caption_other_host = Run(1, "T3");
  same_caption_other_host.host = "bench-2";
  same_caption_other_host.started_ms += 2;
  same_caption_other_host.ended_ms += 2;
  ASSERT_OK(db->Send(same_caption_other_host));

  EXPECT_EQ("3", Sql("SELECT count(*) FROM runs"));
  EXPECT_EQ("6", Sql("SELECT count(*) FROM run_packages"));
  auto runs = Value(db->Since(0));
  ASSERT_EQ(3u, runs.size());
  EXPECT_EQ("remote: \xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd", runs[0].failure_text);
  EXPECT_EQ(9, runs[0].signal);
  EXPECT_FALSE(runs[0].exit_code);
  ASSERT_EQ(2u, runs[0].packages.size());
  EXPECT_EQ("G \"quoted\" \\ {a,b}", runs[0].packages[1].group);
  EXPECT_EQ("Line B", runs[1].station);
  EXPECT_EQ("bench-2", runs[2].host);
  EXPECT_EQ(1500, runs[2].ended_ms - runs[2].started_ms);
  EXPECT_EQ(2u, Value(db->Since(a.started_ms + 1)).size());
}

TEST_F(LineRecordsTest, ANewerSchemaIsRefused) {
  Connect();
  Sql("UPDATE hollowstave_schema SET version = 99");
  const auto refused = LineRecords::Connect(uri_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(MaskUri(uri_) + ": records of a newer station (schema 99)", refused.status().message());

  // The sender says so, rather than only that the database is away.
  ScratchDir scratch;
  StoreOneRun(scratch.path());
  const auto first = FirstSinkStatus(scratch.path(), uri_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reachable);
  EXPECT_EQ("PostgreSQL unreachable, 1 runs queued locally: " + refused.status().message(),
            first->text);
}

// A line database an older station made, without the label: the first
// newer station adds it, and the older runs read with none.
TEST_F(LineRecordsTest, AnOlderLineDatabaseGetsTheLabelColumn) {
  auto old = Connect();
  ASSERT_TRUE(old);
  ASSERT_OK(old->SendAll({Run(1, "OLD")}));
  old.reset();
  Sql("ALTER TABLE runs DROP COLUMN label");
  Sql("DELETE FROM hollowstave_schema");
  Sql("INSERT INTO hollowstave_schema VALUES (2)");
  auto db = Connect();
  ASSERT_TRUE(db);
  RunRecord labelled = Run(2, "NEW");
  labelled.label = "SN-0042";
  ASSERT_OK(db->SendAll({labelled}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const RunRecord& r : Value(db->Since(0))) got.emplace_back(r.serial, r.label);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"OLD", ""}, {"NEW", "SN-0042"}}),
            got);
  EXPECT_EQ(std::to_string(kLineSchemaVersion), Sql("SELECT max(version) FROM hollowstave_schema"));
}

// pg_server.py checks the password of role hs_password (and of no other).
TEST_F(LineRecordsTest, AWrongPasswordIsNamedAndNeverShown) {
  Sql("DROP ROLE IF EXISTS hs_password");
  Sql("CREATE ROLE hs_password LOGIN PASSWORD 'the-right-one'");
  const std::string wrong = "Wr0ng-s3cret";
  const std::string uri = "postgresql://hs_password:" + wrong + "@/postgres" + uri_.substr(uri_.find('?'));
  const std::string why = "password authentication failed for user \"hs_password\"";
  const auto refused = LineRecords::Connect(uri);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, refused.status().message().find(why)) << refused.status().message();
  EXPECT_EQ(std::string::npos, refused.status().message().find(wrong)) << refused.status().message();

  ScratchDir scratch;
  StoreOneRun(scratch.path());
  const auto first = FirstSinkStatus(scratch.path(), uri);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reachable);
  EXPECT_EQ(0u, first->text.find("PostgreSQL unreachable, 1 runs queued locally: ")) << first->text;
  EXPECT_NE(std::string::npos, first->text.find(why)) << first->text;
  EXPECT_EQ(std::string::npos, first->text.find(wrong)) << first->text;
}

// The line's schema has the run columns with their types, and a run copied
// from the station's file comes back from the line's database as it was.
TEST_F(LineRecordsTest, EveryRunColumnIsInTheLineDatabaseAndARunCopiesWhole) {
  ScratchDir scratch;
  auto local = Value(Records::Open(scratch.path(), RecordsAccess::kWrite));
  ASSERT_TRUE(local);
  RunRecord nothing_set;
  nothing_set.station = "Line 3";
  nothing_set.host = "bench-7";
  nothing_set.started_ms = 1000;
  std::vector<RunRecord> runs = {EveryFieldSet(), nothing_set};
  for (RunRecord& run : runs) ASSERT_OK(local->Insert(&run));
  auto db = Connect();
  ASSERT_TRUE(db);
  ASSERT_OK(db->SendAll(Value(local->Unsent(10))));

  std::map<std::string, std::string> want = {
      {"id", "BIGINT NOT NULL"}, {"local_id", "BIGINT NOT NULL"}, {"db_user", "TEXT NOT NULL"}};
  for (const RunColumn& c : RunColumns()) want[c.name] = c.pg_type;
  EXPECT_EQ(want, Rows("SELECT column_name, upper(data_type) || CASE is_nullable WHEN 'NO' THEN "
                       "' NOT NULL' ELSE '' END FROM information_schema.columns "
                       "WHERE table_name = 'runs'"));
  const auto copied = Value(db->Since(0));
  ASSERT_EQ(2u, copied.size());
  ExpectSameRun(runs[1], copied[0]);  // the earlier start
  ExpectSameRun(runs[0], copied[1]);
}

TEST_F(LineRecordsTest, TheSenderDrainsTheStationsFileAndNamesOldRuns) {
  ScratchDir scratch;
  auto local = Value(Records::Open(scratch.path(), RecordsAccess::kWrite));
  ASSERT_TRUE(local);
  for (int i = 0; i < 130; ++i) {  // more than one batch
    RunRecord r = Run(0, "S" + std::to_string(i));
    if (i == 0) r.station = r.host = "";  // as an upgraded first-schema file has them
    ASSERT_OK(local->Insert(&r));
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
    ASSERT_OK(sink.Start());
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.empty(); }));
    EXPECT_TRUE(seen[0].reachable) << seen[0].text;
    EXPECT_EQ("PostgreSQL connected, 130 runs sent", seen[0].text);
    EXPECT_EQ(0, seen[0].queued);
  }
  EXPECT_EQ(0, Value(local->CountUnsent()));
  EXPECT_EQ("130", Sql("SELECT count(*) FROM runs"));
  EXPECT_EQ("S0", Sql("SELECT serial FROM runs WHERE station = 'Line C' AND host = 'bench-9'"));
}

}  // namespace
}  // namespace station
