// Run-log names, and the folders and file made through the Env seam: a
// failure names the path and the reason, and nothing is left half made.
#include "station/run/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/scratch_dir.h"
#include "station/common/testing/faulty_file_system.h"

namespace station {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;

constexpr int64_t kStartedMs = 1'797'326'427'123;  // 2026-12-15T09:20:27.123Z

TEST(RunLogTest, NamesByDayTimePortStationAndSequence) {
  // Port, process and sequence differ, so a swap would show: 4, 77 and 3 become port4_77-3. The
  // hour 09 keeps its zero, and the 123 ms are dropped.
  const RunLogNames names = NameRunLog("/srv/st", kStartedMs, 4, 77, 3);
  EXPECT_EQ("log/runs/20261215", names.folder);
  EXPECT_EQ("log/runs/20261215/092027_port4_77-3.txt", names.log_path);
  // The result path starts with the station directory; the log path above does not.
  EXPECT_EQ("/srv/st/log/runs/20261215/092027_port4_77-3.result.json", names.result_path);
}

TEST(RunLogTest, MakesTheFoldersAndAppends) {
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  std::filesystem::create_directories(dir + "/log");  // one level there already
  const RunLogNames names = NameRunLog(dir, kStartedMs, 1, 5, 1);
  for (const char* line : {"one\n", "two\n"}) {
    auto log = OpenRunLog(FileSystem::Default(), dir, names);
    ASSERT_TRUE(log.ok()) << log.status().message();
    ASSERT_TRUE((*log)->Write(line));
  }
  EXPECT_EQ("one\ntwo\n", ReadFile(dir + "/" + names.log_path));
}

TEST(RunLogTest, AFailureNamesThePathAndTheReason) {
  // What port 2, process 9 and sequence 1 give at kStartedMs, with a leading slash so that the
  // texts can follow the scratch directory.
  const std::string day = "/log/runs/20261215";
  const std::string file = day + "/092027_port2_9-1.txt";
  enum Fault { kFolderRefused, kReadOnlyDisk, kFileInTheFoldersPlace, kFolderInTheFilesPlace };
  struct Case {
    const char* name;
    Fault fault;
    std::string want;  // after the station directory
  };
  // Folders are made from the top down, so the wanted path is the level that stops the work: /log
  // on a read-only disk, /log/runs when a file sits there, the day's folder when only that one is
  // refused.
  const Case cases[] = {
      {"a folder refused", kFolderRefused, day + ": Input/output error"},
      {"a read-only disk", kReadOnlyDisk, "/log: Read-only file system"},
      {"a file where a folder belongs", kFileInTheFoldersPlace, "/log/runs: File exists"},
      {"a folder where the file belongs", kFolderInTheFilesPlace, file + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that folders or files left by one cannot change where
    // the next one stops.
    ScratchDir scratch;
    const std::string& dir = scratch.path();
    station::testing::FaultyFileSystem fs;
    switch (c.fault) {
      case kFolderRefused:
        fs.Fail(station::testing::FaultyFileSystem::Call::kMakeDirectory, day);
        break;
      case kReadOnlyDisk:
        fs.MakeReadOnly(dir);
        break;
      case kFileInTheFoldersPlace:
        std::filesystem::create_directories(dir + "/log");
        WriteFile(dir + "/log/runs", "not a folder");
        break;
      case kFolderInTheFilesPlace:
        // This folder sits at the log's own path, so the levels above it exist and only the
        // opening is left to fail.
        std::filesystem::create_directories(dir + file);
        break;
    }
    const auto log = OpenRunLog(fs, dir, NameRunLog(dir, kStartedMs, 2, 9, 1));
    ASSERT_FALSE(log.ok());
    const std::string what = c.fault == kFolderInTheFilesPlace ? "open " : "create folder ";
    EXPECT_EQ("the run's log is not kept: cannot " + what + dir + c.want, log.status().message());
  }
}

}  // namespace
}  // namespace station
