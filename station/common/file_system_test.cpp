// The real FileSystem, in a scratch folder: the one test that touches the
// disk through it on purpose; the rooms' tests fail its calls instead.
#include "station/common/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace station {
namespace {

using ::platform::testing::ScratchDir;
using ::testing::UnorderedElementsAre;

// GoogleTest builds a new fixture for each test, so each has its own dir_, while fs_ is the one
// instance the whole process shares.
class FileSystemTest : public ::testing::Test {
 protected:
  unsigned ModeOf(const std::string& path) const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits, so that the result compares directly with a mode such as 0644.
    return st.st_mode & 07777;
  }
  ScratchDir dir_;
  FileSystem& fs_ = FileSystem::Default();
};

TEST_F(FileSystemTest, KindsWithAndWithoutFollowingLinks) {
  dir_.Write("file", "x");
  std::filesystem::create_directory(dir_ / "folder");
  std::filesystem::create_symlink("file", dir_ / "link");
  // Nothing named "gone" is ever made, so this link exists but leads nowhere.
  std::filesystem::create_symlink("gone", dir_ / "dangling");
  const struct {
    const char* name;
    PathKind itself;
    PathKind followed;
  } cases[] = {
      {"file", PathKind::kFile, PathKind::kFile},
      {"folder", PathKind::kDirectory, PathKind::kDirectory},
      {"link", PathKind::kLink, PathKind::kFile},
      {"dangling", PathKind::kLink, PathKind::kMissing},
      {"nothing", PathKind::kMissing, PathKind::kMissing},
  };
  // Only the two links answer differently in the two modes; the other rows show that following
  // changes nothing for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.itself, fs_.KindOf(dir_ / c.name, Links::kNoFollow));
    EXPECT_EQ(c.followed, fs_.KindOf(dir_ / c.name, Links::kFollow));
  }
}

TEST_F(FileSystemTest, FoldersFilesAndTheirFailures) {
  EXPECT_TRUE(fs_.MakeDirectory(dir_ / "a"));
  EXPECT_TRUE(fs_.MakeDirectory(dir_ / "a")) << "a folder already there is success";
  dir_.Write("f", "x");
  // mkdir gives the same EEXIST for a file as for a folder, so this pins the check of what stands
  // there.
  EXPECT_EQ("cannot create folder " + (dir_ / "f") + ": File exists",
            fs_.MakeDirectory(dir_ / "f").message());
  EXPECT_EQ("cannot create folder " + (dir_ / "no/b") + ": No such file or directory",
            fs_.MakeDirectory(dir_ / "no/b").message());

  EXPECT_TRUE(fs_.WriteFileWhole(dir_ / "w", "whole", 0644));
  EXPECT_EQ("whole", *fs_.ReadFile(dir_ / "w"));
  EXPECT_EQ(0644u, ModeOf(dir_ / "w"));
  // Opening a folder for reading succeeds; the refusal comes from the type check before the first
  // read.
  EXPECT_EQ("cannot read " + (dir_ / "a") + ": Is a directory",
            fs_.ReadFile(dir_ / "a").status().message());
  // The exact list also shows that the whole-file write left no temporary file behind beside "w".
  EXPECT_THAT(*fs_.ListDirectory(dir_.path()), UnorderedElementsAre("a", "f", "w"));

  auto file = fs_.CreateNewFile(dir_ / "new");
  ASSERT_TRUE(file.ok()) << file.status().message();
  EXPECT_TRUE((*file)->Append("one "));
  EXPECT_TRUE((*file)->Append("two"));
  EXPECT_TRUE((*file)->Close());
  EXPECT_EQ("one two", dir_.Read("new"));
  // Never over what stands there, and never through a link.
  std::filesystem::create_symlink("elsewhere", dir_ / "trap");
  EXPECT_EQ("cannot create " + (dir_ / "new") + ": File exists",
            fs_.CreateNewFile(dir_ / "new").status().message());
  EXPECT_FALSE(fs_.CreateNewFile(dir_ / "trap").ok());
  // The link's target is missing, so an open that followed it would have created "elsewhere".
  EXPECT_FALSE(dir_.Exists("elsewhere"));
}

// The steps build on each other: the swap puts "y" under x, the rename carries it to z, and the
// removal takes z away.
TEST_F(FileSystemTest, TempFoldersRenamesSwapsAndRemoval) {
  const auto temp = fs_.MakeTempDirectory(dir_.path(), ".add-1-");
  ASSERT_TRUE(temp.ok()) << temp.status().message();
  EXPECT_THAT(*temp, ::testing::StartsWith(dir_ / ".add-1-"));
  EXPECT_EQ(0700u, ModeOf(*temp));
  EXPECT_TRUE(fs_.SetMode(*temp, 0755));
  EXPECT_EQ(0755u, ModeOf(*temp));

  dir_.Write("x/file", "x");
  dir_.Write("y/file", "y");
  EXPECT_TRUE(fs_.Exchange(dir_ / "x", dir_ / "y"));
  EXPECT_EQ("y", dir_.Read("x/file"));
  EXPECT_TRUE(fs_.Rename(dir_ / "x", dir_ / "z"));
  EXPECT_EQ("y", dir_.Read("z/file"));
  // The first rename moved x away, so there is no source any more.
  EXPECT_FALSE(fs_.Rename(dir_ / "x", dir_ / "z"));
  EXPECT_FALSE(fs_.Exchange(dir_ / "gone", dir_ / "z")) << "a swap needs both";

  EXPECT_TRUE(fs_.RemoveAll(dir_ / "z"));
  EXPECT_TRUE(fs_.RemoveAll(dir_ / "z")) << "nothing there is success";
  EXPECT_FALSE(dir_.Exists("z"));

  EXPECT_TRUE(fs_.MakeSymlink("target", dir_ / "l"));
  EXPECT_EQ("target", std::filesystem::read_symlink(dir_ / "l").string());
  // The name is taken now, and symlink does not replace what stands there.
  EXPECT_FALSE(fs_.MakeSymlink("target", dir_ / "l"));
}

// Each TryLock opens the file anew, and flock treats separate opens as separate holders even
// within one process, so one test can play all the parties.
TEST_F(FileSystemTest, LocksExcludeByMode) {
  const std::string path = dir_ / "lock";
  auto shared = fs_.TryLock(path, LockMode::kShared);
  ASSERT_TRUE(shared.ok() && *shared) << shared.status().message();
  auto second = fs_.TryLock(path, LockMode::kShared);
  ASSERT_TRUE(second.ok() && *second);
  auto exclusive = fs_.TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(exclusive.ok()) << "held by another is not a failure";
  // Success with a null pointer is how a lock held elsewhere is told from a real failure.
  EXPECT_EQ(nullptr, *exclusive);
  // Both shared holders must go before the exclusive lock can be had; reset destroys the lock
  // object, which closes its descriptor.
  shared->reset();
  second->reset();
  exclusive = fs_.TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(exclusive.ok() && *exclusive);
  // The exclusive lock is still held here, and it keeps out shared holders as well.
  EXPECT_EQ(nullptr, *fs_.TryLock(path, LockMode::kShared));
  // A lock file that cannot be created is a real failure with a message, unlike a lock that is
  // held.
  EXPECT_EQ("cannot open " + (dir_ / "no/lock") + ": No such file or directory",
            fs_.TryLock(dir_ / "no/lock", LockMode::kShared).status().message());
}

}  // namespace
}  // namespace station
