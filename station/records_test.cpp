// The records database: a run and its packages round-trip, readers see
// committed runs while the station writes, and a newer schema is refused.
#include "station/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "station/scratch_dir.h"


namespace station {
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  // Declared before dir_, whose initializer reads it: members are built in the order they are
  // declared.
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(RecordsTest, RunsRoundTripAndReadersSeeThemWhileTheStationWrites) {
  std::string error;
  // Must run before the writer opens: the same call succeeds further down, once the writer has put
  // records there.
  EXPECT_FALSE(Records::Open(dir_, true, &error)) << "nothing to read yet";
  auto writer = Records::Open(dir_, false, &error);
  ASSERT_TRUE(writer) << error;
  RunRecord r;
  r.port = 7;
  r.physical_id = "sim-T1";
  r.interface_path = "path";
  r.serial = "T1";
  r.identity = "product:M50";
  r.boot_version = "M50*V1";
  r.result = kResultFailed;
  // Both kinds of quote have to come back unchanged, which text spliced raw into an SQL string
  // would not.
  r.failure_text = "remote: it's \"locked\"";
  r.exit_code = 0;
  r.left_during_run = true;
  r.started_ms = 1797326923337;
  r.ended_ms = r.started_ms + 2500;
  r.log_path = "log/runs/x.txt";
  r.packages = {{0, "G0", "V1"}, {2, "G2", "V7"}};
  ASSERT_TRUE(writer->Insert(&r, &error)) << error;
  // Copied after the insert, so it starts with r's id; the id check below passes only if Insert
  // replaces that with the next one.
  RunRecord second = r;
  second.result = kResultCrashed;
  // No exit code but a signal, the reverse of the first run, so an absent value and a stored 0
  // must stay apart.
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
  // An empty optional never equals 0, so this also proves that the exit code was stored.
  EXPECT_EQ(0, got.exit_code);
  EXPECT_FALSE(got.signal);
  ASSERT_EQ(2u, got.packages.size());
  EXPECT_EQ("G2", got.packages[1].group);
  EXPECT_EQ(11, runs[1].signal);
  EXPECT_TRUE(runs[1].packages.empty());
  // The bound is inclusive: the second run starts exactly there, the first 10000 ms earlier.
  EXPECT_EQ(1u, reader->Since(second.started_ms, &error).size());
  EXPECT_EQ("2026-12-15T09:28:43.337Z", IsoTime(r.started_ms));
}

TEST_F(RecordsTest, ANewerSchemaIsRefusedAndWalIsOn) {
  std::string error;
  ASSERT_TRUE(Records::Open(dir_, false, &error)) << error;
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/" + kRecordsFile).c_str(), &db));
  sqlite3_stmt* s = nullptr;
  // WAL mode is kept in the database file, so this separate connection, which only asks, still
  // reports it.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  EXPECT_STREQ("wal", reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  // Changes only the version number, so the refusal below has no other cause in the file.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_FALSE(Records::Open(dir_, false, &error));
  EXPECT_NE(std::string::npos, error.find("newer")) << error;
}

}  // namespace
}  // namespace station
