// Runs the station's file refuses: a second connection holds the file's
// write lock, as another program would; the runs wait in the journal, are
// tried again after a growing pause, and land in order, once each, also
// when a station is killed with the journal written (before or after the
// file took the run). Journal lines keep every byte of a run; lines that
// are not whole runs are set aside, never taken for runs.
#include "station/records/record_keeper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/testing/file_size_limit.h"
#include "platform/testing/scratch_dir.h"
#include "station/common/testing/faulty_file_system.h"
#include "station/records/records_testing.h"

namespace station {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;
using std::chrono::milliseconds;
using Clock = RecordKeeper::Clock;

// Another program's connection to DIR/records.sqlite, holding its write
// lock from Lock() until Release().
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& dir) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open((dir + "/" + kRecordsFile).c_str(), &db_));
  }
  ~OtherWriter() { sqlite3_close(db_); }
  void Lock() {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  }
  void Release() { ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr)); }

 private:
  sqlite3* db_ = nullptr;
};

RunRecord RunOf(const std::string& serial) {
  RunRecord r = EveryFieldSet();
  r.serial = serial;
  return r;
}

std::vector<std::string> Serials(const std::vector<RunRecord>& runs) {
  std::vector<std::string> out;
  for (const RunRecord& r : runs) out.push_back(r.serial);
  return out;
}

class RecordKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { records_ = OpenRecords(); }
  std::unique_ptr<Records> OpenRecords() {
    return Value(Records::Open(dir_, RecordsAccess::kWrite));
  }
  std::vector<std::string> StoredSerials() {
    return Serials(Value(Value(Records::Open(dir_, RecordsAccess::kRead))->Since(0)));
  }
  std::string JournalPath() const { return scratch_ / kPendingRecordsFile; }
  size_t JournalLines() const {
    const std::string text = ReadFile(JournalPath());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  testing::FaultyFileSystem fs_;
  std::unique_ptr<Records> records_;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(RecordKeeperTest, LockedRunsWaitInTheJournalAndLandInOrderAfterAGrowingPause) {
  RecordKeeper keeper(*records_, fs_, dir_, {milliseconds(100), milliseconds(400)});
  ASSERT_EQ(0, Value(keeper.Load()));
  OtherWriter other(dir_);
  other.Lock();

  RunRecord first = RunOf("A");
  EXPECT_FALSE(keeper.Keep(first, t0_)) << "the lock is held: refused at once, never waited for";
  EXPECT_EQ(dir_ + "/" + kRecordsFile + ": database is locked", keeper.Pending().reason);
  RunRecord second = RunOf("B");
  EXPECT_FALSE(keeper.Keep(second, t0_)) << "behind a waiting run";
  EXPECT_EQ(2, keeper.Pending().runs);
  EXPECT_EQ(2u, JournalLines());
  EXPECT_EQ("2 records pending: " + dir_ + "/" + kRecordsFile + ": database is locked",
            PendingText(keeper.Pending()));

  // The second run asked for an attempt at once: refused at t0, then 200
  // and 400 ms later, then never more than 400 ms apart.
  for (const int refused_at : {0, 200, 600}) {
    EXPECT_TRUE(keeper.Retry(t0_ + milliseconds(refused_at)).empty());
  }
  other.Release();
  EXPECT_TRUE(keeper.Retry(t0_ + milliseconds(999)).empty()) << "not due yet";
  EXPECT_EQ(std::vector<std::string>({"A", "B"}), Serials(keeper.Retry(t0_ + milliseconds(1000))));
  EXPECT_EQ(PendingRecords(), keeper.Pending());
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  EXPECT_EQ(std::vector<std::string>({"A", "B"}), StoredSerials());

  // Free again: the next run is written at once, with its id.
  RunRecord third = RunOf("C");
  EXPECT_TRUE(keeper.Keep(third, t0_ + milliseconds(1001)));
  EXPECT_GT(third.id, 0);
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

// A station killed with a run in the journal: before the file took it, or
// after (its journal not yet removed). The next station writes it once.
TEST_F(RecordKeeperTest, AJournalLeftByAKilledStationIsWrittenOnce) {
  for (const bool committed_before_kill : {false, true}) {
    SCOPED_TRACE(committed_before_kill ? "killed after the commit" : "killed before the commit");
    ScratchDir scratch;
    const std::string dir = scratch.path();
    auto records = Value(Records::Open(dir, RecordsAccess::kWrite));
    RunRecord run = RunOf("KILLED");
    {
      RecordKeeper killed(*records, fs_, dir);
      OtherWriter other(dir);
      other.Lock();
      ASSERT_FALSE(killed.Keep(run, t0_));
      other.Release();
      if (committed_before_kill) {
        auto another = Value(Records::Open(dir, RecordsAccess::kWrite));
        ASSERT_OK(another->Insert(&run));
      }
    }  // the keeper is gone without a Retry: its journal stays

    RecordKeeper next(*records, fs_, dir);
    ASSERT_EQ(0, Value(next.Load()));
    EXPECT_EQ(1, next.Pending().runs);
    const auto written = next.Retry(t0_);
    ASSERT_EQ(1u, written.size());
    if (committed_before_kill) {
      EXPECT_EQ(run.id, written[0].id);
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / kPendingRecordsFile));
    auto runs = Value(Value(Records::Open(dir, RecordsAccess::kRead))->Since(0));
    ASSERT_EQ(1u, runs.size());
    ExpectSameRun(run, runs[0]);
  }
}

TEST_F(RecordKeeperTest, TheJournalKeepsEveryByteAndSetsAsideWhatIsNoRun) {
  RunRecord every_byte = EveryFieldSet();
  every_byte.run_key = "k1";
  for (int b = 0; b < 256; ++b) every_byte.serial += static_cast<char>(b);
  every_byte.identity = "\xff\xfe invalid \xc3";
  every_byte.packages[0].group = "\x80\n";
  every_byte.exit_code.reset();
  const auto back = RunOfJournalLine(JournalLine(every_byte));
  ASSERT_TRUE(back);
  EXPECT_EQ("k1", back->run_key);
  ExpectSameRun(every_byte, *back);
  EXPECT_EQ(std::string::npos, JournalLine(every_byte).find('\n'));
  // A line of a station from before a column: the column's default.
  std::string older = JournalLine(every_byte);
  const size_t newest = older.find(",\"power_cycled\":1");
  ASSERT_NE(std::string::npos, newest) << older;
  older.erase(newest, std::string(",\"power_cycled\":1").size());
  const auto old_back = RunOfJournalLine(older);
  ASSERT_TRUE(old_back);
  EXPECT_FALSE(old_back->power_cycled);

  const std::string whole = JournalLine(RunOf("WHOLE"));
  const std::string not_runs[] = {
      whole.substr(0, whole.size() / 2),  // cut short by a kill
      "{\"key\":\"x\",\"run\":{},\"packages\":[]}",
      "not json",
  };
  WriteFile(JournalPath(), not_runs[1] + "\n" + whole + "\n" + not_runs[2] + "\n\n" + not_runs[0]);
  RecordKeeper keeper(*records_, fs_, dir_);
  EXPECT_EQ(3, Value(keeper.Load()));
  EXPECT_EQ(std::vector<std::string>({"WHOLE"}), Serials(keeper.Retry(t0_)));
  EXPECT_EQ(not_runs[1] + "\n" + not_runs[2] + "\n" + not_runs[0] + "\n",
            ReadFile(scratch_ / kUnreadablePendingFile));
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

// A full disk: the run waits in memory, the station says it would not
// outlive a kill, and the run is written once the file takes it.
TEST_F(RecordKeeperTest, ARunTheJournalCannotTakeWaitsInMemory) {
  RecordKeeper keeper(*records_, fs_, dir_);
  fs_.Fail(testing::FaultyFileSystem::Call::kWrite, kPendingRecordsFile, "No space left on device");
  OtherWriter other(dir_);
  other.Lock();
  RunRecord run = RunOf("FULL");
  EXPECT_FALSE(keeper.Keep(run, t0_));
  EXPECT_EQ("1 record pending: " + dir_ + "/" + kRecordsFile +
                ": database is locked; journal: cannot append to " + JournalPath() +
                ": No space left on device (held in memory only)",
            PendingText(keeper.Pending()));
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  EXPECT_EQ(1, keeper.InMemoryOnly());
  EXPECT_EQ(std::vector<std::string>({"FULL"}), Serials(keeper.HeldInMemory()));
  other.Release();
  EXPECT_TRUE(keeper.Retry(t0_).empty()) << "not due yet";
  EXPECT_EQ(std::vector<std::string>({"FULL"}), Serials(keeper.RetryNow(t0_)))
      << "the last attempt of a station that ends";
  EXPECT_EQ(0, keeper.InMemoryOnly());
  EXPECT_EQ("", PendingText(keeper.Pending()));
  EXPECT_EQ(std::vector<std::string>({"FULL"}), StoredSerials());
}

// The file cannot grow (the file size limit stands in for a full disk, in
// a child process alone): the run waits, and once there is room it is
// written, the failed write having left nothing open behind it.
TEST_F(RecordKeeperTest, ARunTheFileCannotGrowForIsWrittenOnceThereIsRoom) {
  struct stat wal {};
  ASSERT_EQ(0, ::stat((dir_ + "/" + kRecordsFile + "-wal").c_str(), &wal));
  const int exit_code = platform::testing::WithFileSizeLimit(wal.st_size, [&] {
    RecordKeeper keeper(*records_, fs_, dir_);
    RunRecord run = RunOf("GROWS");
    if (keeper.Keep(run, t0_)) return 10;
    // "disk I/O error": the kernel's EFBIG, where a full disk gives ENOSPC.
    if (keeper.Pending().reason != dir_ + "/" + kRecordsFile + ": disk I/O error") return 11;
    platform::testing::LiftFileSizeLimit();
    const auto written = keeper.Retry(t0_ + milliseconds(250));
    return Serials(written) == std::vector<std::string>{"GROWS"} ? 0 : 12;
  });
  EXPECT_EQ(0, exit_code);
  EXPECT_EQ(std::vector<std::string>({"GROWS"}), StoredSerials());
}

TEST_F(RecordKeeperTest, AJournalThatCannotBeReadStopsTheStart) {
  std::filesystem::create_directory(JournalPath());  // read() fails: EISDIR
  RecordKeeper keeper(*records_, fs_, dir_);
  const auto loaded = keeper.Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ("cannot read " + JournalPath() + ": Is a directory", loaded.status().message());
}

}  // namespace
}  // namespace station
