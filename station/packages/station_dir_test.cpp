// Laying out a station directory, and each of its steps refused by the disk
// (through a FileSystem with a failure switch: as root no real folder is
// read-only).
#include "station/packages/station_dir.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "station/common/settings.h"
#include "station/common/station_files.h"
#include "station/common/testing/faulty_file_system.h"
#include "station/packages/packages.h"

namespace station {
namespace {

using ::platform::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Call = testing::FaultyFileSystem::Call;

// The worker is written as a real file because LayOutStationDirectory refuses a worker path whose
// kind is not a file.
class StationDirTest : public ::testing::Test {
 protected:
  StationLayout Layout(bool force = false) const {
    return {.dir = dir_, .caption = "Line 3", .worker = worker_, .force = force};
  }
  // What makes DIR a station a worker can run in.
  void ExpectAStation() const {
    FileSystem& fs = FileSystem::Default();
    EXPECT_TRUE(IsStationDirectory(fs, dir_));
    EXPECT_EQ(worker_, std::filesystem::read_symlink(dir_ + "/" + kWorkerName).string());
    EXPECT_EQ(InitialSettingsText(), scratch_.Read("station/station.ini"));
    EXPECT_THAT(scratch_.Read("station/para.ini"), HasSubstr("caption=Line 3\r\n"));
    EXPECT_TRUE(scratch_.Exists("station/packages.lock"));
    EXPECT_TRUE(scratch_.Exists("station/log"));
  }

  // `text` with DIR and WORKER replaced by their names.
  std::string Named(std::string text) const {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"DIR", dir_}, {"WORKER", kWorkerName}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Going on behind the inserted text keeps a replacement that itself contains the
        // placeholder from being found again without end.
        at += to.size();
      }
    }
    return text;
  }

  // Must stay the first member: dir_ and worker_ are initialised from it, and members are
  // initialised in the order they are declared.
  ScratchDir scratch_;
  const std::string dir_ = scratch_ / "station";
  const std::string worker_ = scratch_.Write(std::string("bin/") + kWorkerName, "worker");
};

TEST_F(StationDirTest, LaysOutAStationAndRefusesToDoItTwiceUnlessForced) {
  const Status laid = LayOutStationDirectory(FileSystem::Default(), Layout());
  ASSERT_TRUE(laid) << laid.message();
  ExpectAStation();
  const Status again = LayOutStationDirectory(FileSystem::Default(), Layout());
  EXPECT_THAT(again.message(), StartsWith(dir_ + " is a station directory already"));
  EXPECT_TRUE(LayOutStationDirectory(FileSystem::Default(), Layout(true)));
  ExpectAStation();
}

TEST_F(StationDirTest, AReadOnlyFolderFailsWithTheFolderAndLeavesNoStation) {
  std::filesystem::create_directories(dir_);
  testing::FaultyFileSystem fs;
  fs.MakeReadOnly(dir_ + "/");  // the folder is there; nothing in it can be made
  const Status laid = LayOutStationDirectory(fs, Layout());
  // MakeFolders asks for DIR first, which exists already, so log is the first thing that has to be
  // made inside it and the one the message names.
  EXPECT_EQ("cannot create folder " + dir_ + "/log: Read-only file system", laid.message());
  EXPECT_FALSE(IsStationDirectory(fs, dir_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(StationDirTest, EachRefusedStepIsNamedAndForceCompletesTheStation) {
  // The cases follow the order of the layout's steps. The para.ini text ends before any reason,
  // since WriteProfile adds one only when errno was set; the last two end at ".new-", since a
  // process ID follows.
  const struct {
    Call call;
    const char* path_part;
    std::string failure;  // what init says, with DIR and WORKER for their names
  } cases[] = {
      {Call::kMakeDirectory, "/unzip", "cannot create folder DIR/unzip: Input/output error"},
      {Call::kWrite, "/para.ini", "cannot write DIR/para.ini"},
      {Call::kWrite, "/station.ini", "cannot write DIR/station.ini: Input/output error"},
      {Call::kLock, "/packages.lock", "cannot open DIR/packages.lock: Input/output error"},
      {Call::kLink, "/WORKER",
       "cannot link the worker as DIR/WORKER: cannot create the link DIR/WORKER.new-"},
      {Call::kRename, "/WORKER.new-",
       "cannot link the worker as DIR/WORKER: cannot rename DIR/WORKER.new-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Without this, what the previous case laid out would make RefuseAStation answer in place of
    // the step under test.
    std::filesystem::remove_all(dir_);
    testing::FaultyFileSystem fs;
    fs.Fail(c.call, Named(c.path_part));
    const Status laid = LayOutStationDirectory(fs, Layout());
    EXPECT_THAT(laid.message(), StartsWith(Named(c.failure)));
    // Setting up para.ini takes up to three writes, so a single refusal there shows that the first
    // failure ends the layout.
    EXPECT_EQ(1, fs.refused);

    // Force is needed from the station.ini case on: para.ini is written by then, and an unforced
    // layout would be refused.
    const Status forced = LayOutStationDirectory(FileSystem::Default(), Layout(true));
    ASSERT_TRUE(forced) << forced.message();
    ExpectAStation();
    // LinkWorker clears this temporary name before it links and again after a failed rename.
    EXPECT_FALSE(scratch_.Exists(Named("station/WORKER.new-") + std::to_string(::getpid())));
  }
}

TEST(CheckCaption, TakesWhatAWorkerReads) {
  EXPECT_TRUE(CheckCaption("Line 3"));
  EXPECT_TRUE(CheckCaption(std::string(kMaxCaption, 'x')));
  EXPECT_EQ("the caption must hold 1 to 255 bytes", CheckCaption("").message());
  EXPECT_EQ("the caption must hold 1 to 255 bytes",
            CheckCaption(std::string(kMaxCaption + 1, 'x')).message());
  // Newline (0x0a) and tab (0x09) fall below 0x20; 0x7f lies above the printable range and has a
  // comparison of its own.
  for (const char* bad : {"a\nb", "a\tb", "a\x7f"}) {
    EXPECT_EQ("the caption holds a control character", CheckCaption(bad).message()) << bad;
  }
}

}  // namespace
}  // namespace station
