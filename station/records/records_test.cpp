// The records database: a run and its packages round-trip, every run
// column is in the file, readers see committed runs while the station
// writes, a newer schema or a broken file is refused alike by the station,
// readers and doctor, an older one is upgraded with its runs waiting for
// the line's database; a failed query is an error, and the line's
// database says why it cannot be reached without showing the password.
#include "station/records/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>

#include "station/records/record_sink.h"
#include "station/records/records_pg.h"
#include "station/records/records_testing.h"
#include "platform/testing/scratch_dir.h"


namespace station {
using platform::testing::ScratchDir;
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  // The file's answer to `sql`, by its first two columns.
  std::map<std::string, std::string> Sql(const std::string& sql) {
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/" + kRecordsFile).c_str(), &db));
    auto row = [](void* out, int n, char** values, char**) {
      auto* rows = static_cast<std::map<std::string, std::string>*>(out);
      (*rows)[values[0] ? values[0] : ""] = n > 1 && values[1] ? values[1] : "";
      return 0;
    };
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), row, &rows, &error)) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return rows;
  }
  std::unique_ptr<Records> Open(RecordsAccess access) {
    auto records = Records::Open(dir_, access);
    EXPECT_TRUE(records.ok()) << records.status().message();
    return records.ok() ? std::move(*records) : nullptr;
  }
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(RecordsTest, RunsRoundTripAndReadersSeeThemWhileTheStationWrites) {
  EXPECT_FALSE(Records::Open(dir_, RecordsAccess::kRead).ok()) << "nothing to read yet";
  auto writer = Open(RecordsAccess::kWrite);
  RunRecord r = EveryFieldSet();
  r.signal.reset();  // a worker that exited
  ASSERT_OK(writer->Insert(&r));
  RunRecord second = r;
  second.result = kResultCrashed;
  second.exit_code.reset();
  second.signal = 11;
  second.packages.clear();
  second.started_ms += 10000;
  second.ended_ms += 10000;
  ASSERT_OK(writer->Insert(&second));
  EXPECT_EQ(r.id + 1, second.id);

  auto reader = Open(RecordsAccess::kRead);
  auto runs = Value(reader->Since(0));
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
  EXPECT_EQ(1u, Value(reader->Since(second.started_ms)).size());
  EXPECT_EQ("2026-12-15T09:28:43.337Z", IsoTime(r.started_ms));
}

TEST_F(RecordsTest, TheLastRunOfEachPortIsTheNewestStored) {
  auto records = Open(RecordsAccess::kWrite);
  EXPECT_TRUE(Value(records->LastOfEachPort(16)).empty());
  // Stored in this order: the newest of a port is the last stored, not the
  // last to start.
  const std::pair<int, const char*> stored[] = {{2, "A"}, {1, "B"}, {2, "C"}, {9, "D"}, {1, "E"}};
  int64_t started = 1797326923337;
  for (const auto& [port, serial] : stored) {
    RunRecord r = EveryFieldSet();
    r.port = port;
    r.serial = serial;
    r.started_ms = started;
    r.ended_ms = started-- + 1000;
    ASSERT_OK(records->Insert(&r));
  }
  std::vector<std::pair<int, std::string>> last;
  for (const RunRecord& r : Value(records->LastOfEachPort(16))) last.emplace_back(r.port, r.serial);
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "E"}, {2, "C"}, {9, "D"}}), last);
  // Only the station's ports: one it no longer has is not shown.
  EXPECT_EQ(2u, Value(records->LastOfEachPort(8)).size());
}

TEST_F(RecordsTest, ANewerSchemaIsRefusedAndWalIsOn) {
  Open(RecordsAccess::kWrite);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/" + kRecordsFile).c_str(), &db));
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  EXPECT_STREQ("wal", reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  // The station, a reader and doctor refuse it alike, for the same reason.
  for (RecordsAccess access : {RecordsAccess::kWrite, RecordsAccess::kRead, RecordsAccess::kCheck}) {
    const auto refused = Records::Open(dir_, access);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dir_ + "/" + kRecordsFile + ": records of a newer station (schema 99)",
              refused.status().message());
  }
}

// A file of the first schema with one run of one package.
constexpr const char* kFirstSchemaFile =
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
    "PRAGMA user_version=1;";

// The same after the upgrades to version 3, as a station of that version
// left it.
constexpr const char* kThirdSchemaSteps =
    "ALTER TABLE runs ADD COLUMN station TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN host TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN sent INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE runs ADD COLUMN run_key TEXT;"
    "CREATE UNIQUE INDEX runs_run_key ON runs (run_key);"
    "UPDATE runs SET run_key = 'key-old', station = 'Line 3';"
    "PRAGMA user_version=3;";

void MakeFile(const std::string& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir + "/" + kRecordsFile).c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

TEST_F(RecordsTest, AFirstSchemaFileIsReadThenUpgradedWithItsRunsUnsent) {
  MakeFile(dir_, kFirstSchemaFile);
  // A reader (a newer `records` beside an older station) reads it as it is.
  auto reader = Open(RecordsAccess::kRead);
  auto old_runs = Value(reader->Since(0));
  ASSERT_EQ(1u, old_runs.size());
  EXPECT_EQ("OLD", old_runs[0].serial);
  reader.reset();

  auto writer = Open(RecordsAccess::kWrite);
  RunRecord fresh;
  fresh.serial = "NEW";
  fresh.result = kResultDone;
  ASSERT_OK(writer->Insert(&fresh));
  EXPECT_EQ(2, Value(writer->CountUnsent()));
  auto unsent = Value(writer->Unsent(1));
  ASSERT_EQ(1u, unsent.size());
  EXPECT_EQ("OLD", unsent[0].serial);
  ASSERT_EQ(1u, unsent[0].packages.size());
  ASSERT_OK(writer->MarkSent({unsent[0].id}));
  unsent = Value(writer->Unsent(10));
  ASSERT_EQ(1u, unsent.size());
  EXPECT_EQ("NEW", unsent[0].serial);
  EXPECT_EQ(1, Value(writer->CountUnsent()));
  EXPECT_EQ(2u, Value(writer->Since(0)).size());
}

// A third-schema file (the run key, no digests): read as it is, then
// upgraded with its run kept whole, its key still known, and the digests
// of the runs after it kept.
TEST_F(RecordsTest, AThirdSchemaFileKeepsItsRunsWhenTheDigestsAreAdded) {
  MakeFile(dir_, std::string(kFirstSchemaFile) + kThirdSchemaSteps);
  auto reader = Open(RecordsAccess::kRead);
  const auto before = Value(reader->Since(0));
  ASSERT_EQ(1u, before.size());
  EXPECT_EQ(std::make_tuple(std::string("OLD"), std::string("Line 3"), size_t{0}, size_t{0}),
            std::make_tuple(before[0].serial, before[0].station, before[0].manifests.size(),
                            before[0].images.size()));
  reader.reset();

  auto writer = Open(RecordsAccess::kWrite);
  RunRecord again;  // the old run, written again from a journal
  again.run_key = "key-old";
  ASSERT_OK(writer->Insert(&again));
  EXPECT_EQ(1, again.id);
  RunRecord fresh = EveryFieldSet();
  fresh.run_key = "key-new";
  ASSERT_OK(writer->Insert(&fresh));
  const auto after = Value(writer->Since(0));
  ASSERT_EQ(2u, after.size());
  // The old run was a first attempt, and is its own first once the file
  // links attempts.
  EXPECT_EQ(std::make_tuple(1, std::string()),
            std::make_tuple(before[0].attempt, before[0].first_run_key));
  RunRecord linked = before[0];
  linked.first_run_key = "key-old";
  ExpectSameRun(linked, after[0]);
  ExpectSameRun(fresh, after[1]);
  EXPECT_EQ(std::to_string(kRecordsSchemaVersion), Sql("SELECT user_version, 0 FROM pragma_user_version").begin()->first);
}

// The run columns name every column the file's schema has, with its type,
// and each comes back as it was written.
TEST_F(RecordsTest, EveryRunColumnIsInTheFileAndComesBack) {
  auto writer = Open(RecordsAccess::kWrite);
  std::map<std::string, std::string> want = {
      {"id", "INTEGER"}, {"sent", "INTEGER NOT NULL DEFAULT 0"}, {"run_key", "TEXT"},
      {"mes_sent", "INTEGER NOT NULL DEFAULT 0"}};
  for (const RunColumn& c : RunColumns()) want[c.name] = c.sqlite_type;
  EXPECT_EQ(want, Sql("SELECT name, type || iif(\"notnull\", ' NOT NULL', '') || "
                      "coalesce(' DEFAULT ' || dflt_value, '') FROM pragma_table_info('runs')"));

  RunRecord nothing_set;  // NULLs and empty texts come back as such
  nothing_set.started_ms = 1000;
  for (RunRecord run : {EveryFieldSet(), nothing_set}) {
    ASSERT_OK(writer->Insert(&run));
    const auto runs = Value(writer->Since(run.started_ms));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(run.id, runs.back().id);
    ExpectSameRun(run, runs.back());
  }
}

// What a reader, doctor and the station say of a file they cannot use: a
// failure of any of the queries is the answer, never fewer runs.
TEST_F(RecordsTest, AFileThatCannotBeReadSaysWhy) {
  const std::string path = dir_ + "/" + kRecordsFile;
  StoreOneRun(dir_);
  ASSERT_TRUE(Sql("DROP TABLE run_packages").empty());
  auto reader = Open(RecordsAccess::kRead);
  const auto runs = reader->Since(0);
  ASSERT_FALSE(runs.ok()) << "a run without its packages";
  EXPECT_EQ(path + ": no such table: run_packages", runs.status().message());
  reader.reset();

  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  for (int i = 0; i < 100; ++i) std::fputs("not a database, ", f);
  std::fclose(f);
  for (RecordsAccess access : {RecordsAccess::kWrite, RecordsAccess::kRead, RecordsAccess::kCheck}) {
    const auto refused = Records::Open(dir_, access);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(path + " cannot be read: file is not a database", refused.status().message());
  }
}

// Doctor's check takes a file the station would give its tables (a reader
// finds no runs there) and leaves it as it was.
TEST_F(RecordsTest, TheCheckTakesWhatTheStationWouldAndChangesNothing) {
  ASSERT_TRUE(Sql("CREATE TABLE units (serial TEXT)").empty());
  EXPECT_FALSE(Records::Open(dir_, RecordsAccess::kRead).ok());
  EXPECT_TRUE(Open(RecordsAccess::kCheck));
  using Rows = std::map<std::string, std::string>;
  EXPECT_EQ(Rows({{"0", "delete"}}),
            Sql("SELECT user_version, journal_mode FROM pragma_user_version, pragma_journal_mode"));
  EXPECT_EQ(Rows({{"units", "table"}}), Sql("SELECT name, type FROM sqlite_master"));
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
  // libpq's messages may quote the URI or a part of it.
  const std::string uri = "postgresql://line:p%40ss-w0rd@db/x?password=second-pw";
  EXPECT_EQ("invalid token: \"***\", \"***\", \"***\"",
            MaskPasswordsIn("invalid token: \"p%40ss-w0rd\", \"p@ss-w0rd\", \"second-pw\"", uri));
  EXPECT_EQ("password authentication failed for user \"line\"",
            MaskPasswordsIn("password authentication failed for user \"line\"", uri));
  EXPECT_TRUE(IsDatabaseUri("postgres://x"));
  EXPECT_FALSE(IsDatabaseUri("host=db password=pw"));
}

// Real libpq, no server: each failure says why, never with the password.
TEST(LineRecordsTest, ConnectSaysWhyWithoutThePassword) {
  const std::string host = "host=/nonexistent-hs-socket";
  const std::pair<std::string, const char*> cases[] = {
      {"postgresql://line:s3cret-pw@/x?" + host, "No such file or directory"},
      {"postgresql://line:p%zzs3cret-pw@/x?" + host, "invalid percent-encoded token"},
      {"postgresql://line@/x?" + host + "&password=s3cret-pw&bogus=1", "invalid URI query parameter"},
  };
  for (const auto& [uri, why] : cases) {
    const auto db = LineRecords::Connect(uri);
    ASSERT_FALSE(db.ok()) << uri;
    const std::string& message = db.status().message();
    EXPECT_EQ(0u, message.find(MaskUri(uri) + ": cannot connect: ")) << message;
    EXPECT_NE(std::string::npos, message.find(why)) << message;
    EXPECT_EQ(std::string::npos, message.find("s3cret")) << message;
    EXPECT_EQ(std::string::npos, message.find('\n')) << message;
  }
}

// The sender's status says why the runs wait.
TEST_F(RecordsTest, TheSenderSaysWhyTheRunsWait) {
  StoreOneRun(dir_);
  const std::string uri = "postgresql://line:s3cret-pw@/x?host=/nonexistent-hs-socket";
  const auto first = FirstSinkStatus(dir_, uri);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reachable);
  EXPECT_EQ(1, first->queued);
  const std::string text = "PostgreSQL unreachable, 1 runs queued locally: " + MaskUri(uri) +
                           ": cannot connect: ";
  EXPECT_EQ(0u, first->text.find(text)) << first->text;
  EXPECT_NE(std::string::npos, first->text.find("No such file or directory")) << first->text;
  EXPECT_EQ(std::string::npos, first->text.find("s3cret")) << first->text;
}

}  // namespace
}  // namespace station
