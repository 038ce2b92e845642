// Run-log names, and the folders and file made through the Env seam: where
// DIR cannot keep them, the log and the result file go to the folder the
// station owns, and the warning names the path and the reason.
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
  const RunLogNames names = NameRunLog("/srv/st", kStartedMs, 4, 77, 3);
  EXPECT_EQ("log/runs/20261215", names.folder);
  EXPECT_EQ("log/runs/20261215/092027_port4_77-3.txt", names.log_path);
  EXPECT_EQ("/srv/st/log/runs/20261215/092027_port4_77-3.result.json", names.result_path);
}

TEST(RunLogTest, MakesTheFoldersAndAppends) {
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  std::filesystem::create_directories(dir + "/log");  // one level there already
  const RunLogNames names = NameRunLog(dir, kStartedMs, 1, 5, 1);
  for (const char* line : {"one\n", "two\n"}) {
    RunLogNames opened = names;
    RunLog log = OpenRunLog(FileSystem::Default(), dir, dir + "/elsewhere", &opened);
    ASSERT_TRUE(log.warning.ok()) << log.warning.message();
    ASSERT_TRUE(log.file->Write(line));
    EXPECT_EQ(names.result_path, opened.result_path);
  }
  EXPECT_EQ("one\ntwo\n", ReadFile(dir + "/" + names.log_path));
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
}

TEST(RunLogTest, WhereDirCannotKeepThemTheLogAndResultGoElsewhere) {
  const std::string day = "/log/runs/20261215";
  const std::string name = day + "/092027_port2_9-1";
  enum Fault { kFolderRefused, kReadOnlyDisk, kFileInTheFoldersPlace, kFolderInTheFilesPlace };
  struct Case {
    const char* name;
    Fault fault;
    std::string want;  // after the station directory
  };
  const Case cases[] = {
      {"a folder refused", kFolderRefused, "create folder DIR" + day + ": Input/output error"},
      {"a read-only disk", kReadOnlyDisk, "create folder DIR/log: Read-only file system"},
      {"a file where a folder belongs", kFileInTheFoldersPlace,
       "create folder DIR/log/runs: File exists"},
      {"a folder where the file belongs", kFolderInTheFilesPlace,
       "open DIR" + name + ".txt: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string dir = scratch / "station";
    const std::string elsewhere = scratch / "owned";
    std::filesystem::create_directories(dir + "/log");
    station::testing::FaultyFileSystem fs;
    switch (c.fault) {
      case kFolderRefused:
        fs.Fail(station::testing::FaultyFileSystem::Call::kMakeDirectory, dir + day);
        break;
      case kReadOnlyDisk:
        fs.MakeReadOnly(dir);
        break;
      case kFileInTheFoldersPlace:
        WriteFile(dir + "/log/runs", "not a folder");
        break;
      case kFolderInTheFilesPlace:
        std::filesystem::create_directories(dir + name + ".txt");
        break;
    }
    RunLogNames names = NameRunLog(dir, kStartedMs, 2, 9, 1);
    RunLog log = OpenRunLog(fs, dir, elsewhere, &names);
    std::string want = c.want;
    want.replace(want.find("DIR"), 3, dir);
    EXPECT_EQ("the run's log and result are kept in " + elsewhere + " instead: cannot " + want +
                  " (hollowstave doctor says how to mend it)",
              log.warning.message());
    ASSERT_TRUE(log.file);
    EXPECT_EQ(elsewhere + name + ".txt", names.log_path);
    EXPECT_EQ(elsewhere + name + ".result.json", names.result_path);
    ASSERT_TRUE(log.file->Write("kept\n"));
    EXPECT_EQ("kept\n", ReadFile(names.log_path));
  }
}

TEST(RunLogTest, WhereNeitherCanKeepItTheRunHasNoLog) {
  ScratchDir scratch;
  station::testing::FaultyFileSystem fs;
  fs.MakeReadOnly(scratch.path());
  const RunLogNames in_dir = NameRunLog(scratch / "station", kStartedMs, 2, 9, 1);
  RunLogNames names = in_dir;
  RunLog log = OpenRunLog(fs, scratch / "station", scratch / "owned", &names);
  EXPECT_FALSE(log.file);
  EXPECT_EQ("the run's log is not kept: cannot create folder " + (scratch / "station/log") +
                ": Read-only file system; nor in " + (scratch / "owned") +
                ": cannot create folder " + (scratch / "owned") + ": Read-only file system",
            log.warning.message());
  EXPECT_EQ(in_dir.log_path, names.log_path);
  EXPECT_EQ(in_dir.result_path, names.result_path);
}

}  // namespace
}  // namespace station
