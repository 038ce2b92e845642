// The records database: a run and its packages round-trip, readers see
// committed runs while the station writes, a newer schema is refused, an
// older one is upgraded with its runs waiting for the line's database.
#include "station/records/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "station/records/records_pg.h"
#include "platform/testing/scratch_dir.h"


namespace station {
using platform::testing::ScratchDir;
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(RecordsTest, RunsRoundTripAndReadersSeeThemWhileTheStationWrites) {
  std::string error;
  EXPECT_FALSE(Records::Open(dir_, true, &error)) << "nothing to read yet";
  auto writer = Records::Open(dir_, false, &error);
  ASSERT_TRUE(writer) << error;
  RunRecord r;
  r.port = 7;
  r.station = "Line 3";
  r.host = "bench-7";
  r.physical_id = "sim-T1";
  r.interface_path = "path";
  r.serial = "T1";
  r.identity = "product:M50";
  r.boot_version = "M50*V1";
  r.result = kResultFailed;
  r.failure_text = "remote: it's \"locked\"";
  r.exit_code = 0;
  r.left_during_run = true;
  r.started_ms = 1797326923337;
  r.ended_ms = r.started_ms + 2500;
  r.log_path = "log/runs/x.txt";
  r.packages = {{0, "G0", "V1"}, {2, "G2", "V7"}};
  ASSERT_TRUE(writer->Insert(&r, &error)) << error;
  RunRecord second = r;
  second.result = kResultCrashed;
  second.exit_code.reset();
  second.signal = 11;
  second.packages.clear();
  second.started_ms += 10000;
  second.ended_ms += 10000;
  ASSERT_TRUE(writer->Insert(&second, &error)) << error;
  EXPECT_EQ(r.id + 1, second.id);

  auto reader = Records::Open(dir_, true, &error);
  ASSERT_TRUE(reader) << error;
  auto runs = reader->Since(0, &error);
  ASSERT_EQ(2u, runs.size());
  const RunRecord& got = runs[0];
  EXPECT_EQ(std::make_tuple(7, std::string("sim-T1"), std::string("T1"), std::string("product:M50"),
                            std::string("M50*V1"), std::string(kResultFailed),
                            std::string("remote: it's \"locked\""), true, r.started_ms, r.ended_ms,
                            std::string("log/runs/x.txt")),
            std::make_tuple(got.port, got.physical_id, got.serial, got.identity, got.boot_version,
                            got.result, got.failure_text, got.left_during_run, got.started_ms,
                            got.ended_ms, got.log_path));
  EXPECT_EQ(std::make_pair(std::string("Line 3"), std::string("bench-7")),
            std::make_pair(got.station, got.host));
  EXPECT_EQ(0, got.exit_code);
  EXPECT_FALSE(got.signal);
  ASSERT_EQ(2u, got.packages.size());
  EXPECT_EQ("G2", got.packages[1].group);
  EXPECT_EQ(11, runs[1].signal);
  EXPECT_TRUE(runs[1].packages.empty());
  EXPECT_EQ(1u, reader->Since(second.started_ms, &error).size());
  EXPECT_EQ("2026-12-15T09:28:43.337Z", IsoTime(r.started_ms));
}

TEST_F(RecordsTest, ANewerSchemaIsRefusedAndWalIsOn) {
  std::string error;
  ASSERT_TRUE(Records::Open(dir_, false, &error)) << error;
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/" + kRecordsFile).c_str(), &db));
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  EXPECT_STREQ("wal", reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_FALSE(Records::Open(dir_, false, &error));
  EXPECT_NE(std::string::npos, error.find("newer")) << error;
}

TEST_F(RecordsTest, AFirstSchemaFileIsReadThenUpgradedWithItsRunsUnsent) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/" + kRecordsFile).c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "CREATE TABLE runs (id INTEGER PRIMARY KEY, port INTEGER NOT NULL, "
                         "physical_id TEXT NOT NULL, interface_path TEXT NOT NULL, serial TEXT "
                         "NOT NULL, identity TEXT NOT NULL, boot_version TEXT NOT NULL, result "
                         "TEXT NOT NULL, failure_text TEXT NOT NULL, exit_code INTEGER, signal "
                         "INTEGER, left_during_run INTEGER NOT NULL, started_at TEXT NOT NULL, "
                         "ended_at TEXT NOT NULL, started_ms INTEGER NOT NULL, duration_ms "
                         "INTEGER NOT NULL, log_path TEXT NOT NULL);"
                         "CREATE TABLE run_packages (run_id INTEGER NOT NULL, slot INTEGER NOT "
                         "NULL, group_version TEXT NOT NULL, package_version TEXT NOT NULL);"
                         "INSERT INTO runs VALUES (1, 2, 'sim-OLD', 'p', 'OLD', '', '', 'done', '',"
                         " 0, NULL, 0, 'a', 'b', 1000, 5, 'l');"
                         "INSERT INTO run_packages VALUES (1, 1, 'G', 'V');"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr));
  sqlite3_close(db);
  std::string error;
  // A reader (a newer `records` beside an older station) reads it as it is.
  auto reader = Records::Open(dir_, true, &error);
  ASSERT_TRUE(reader) << error;
  auto old_runs = reader->Since(0, &error);
  ASSERT_EQ(1u, old_runs.size()) << error;
  EXPECT_EQ("OLD", old_runs[0].serial);
  reader.reset();

  auto writer = Records::Open(dir_, false, &error);
  ASSERT_TRUE(writer) << error;
  RunRecord fresh;
  fresh.serial = "NEW";
  fresh.result = kResultDone;
  ASSERT_TRUE(writer->Insert(&fresh, &error)) << error;
  EXPECT_EQ(2, writer->CountUnsent());
  auto unsent = writer->Unsent(1, &error);
  ASSERT_EQ(1u, unsent.size());
  EXPECT_EQ("OLD", unsent[0].serial);
  ASSERT_EQ(1u, unsent[0].packages.size());
  ASSERT_TRUE(writer->MarkSent({unsent[0].id}, &error)) << error;
  unsent = writer->Unsent(10, &error);
  ASSERT_EQ(1u, unsent.size());
  EXPECT_EQ("NEW", unsent[0].serial);
  EXPECT_EQ(1, writer->CountUnsent());
  EXPECT_EQ(2u, writer->Since(0, &error).size());
}

TEST(MaskUriTest, ThePasswordNeverShows) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://line:pw@db.local:5432/records", "postgresql://line:***@db.local:5432/records"},
      {"postgres://line:p%40ss:w@db/x?sslmode=require", "postgres://line:***@db/x?sslmode=require"},
      {"postgresql://line@db/x", "postgresql://line@db/x"},
      {"postgresql:///x?host=/run/pg&password=pw&user=u", "postgresql:///x?host=/run/pg&password=***&user=u"},
      {"postgresql://db/x?user=u&password=pw", "postgresql://db/x?user=u&password=***"},
      {"postgresql://u@db/x?application_name=mypassword=1", "postgresql://u@db/x?application_name=mypassword=1"},
  };
  for (const auto& [uri, masked] : cases) EXPECT_EQ(masked, MaskUri(uri)) << uri;
  EXPECT_TRUE(IsDatabaseUri("postgres://x"));
  EXPECT_FALSE(IsDatabaseUri("host=db password=pw"));
}

}  // namespace
}  // namespace station
