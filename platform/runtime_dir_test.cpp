// The runtime folders' rule, and which folders are trusted with sockets.
#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

// Covers the choice of a runtime folder and the check on it. The rule is first tried as a plain
// function with a made-up user number, then through the real environment, whose variables are put
// back afterwards. The last test builds good and bad folders in a scratch directory and compares
// the exact error texts, so rewording a message in the folder code means changing it here too.
TEST(RuntimeFolderTest, TheRuleForBothFolders) {
  struct Case {
    RuntimeFolder folder;
    const char* named;
    const char* runtime_dir;
    std::string want;
  } cases[] = {
      {RuntimeFolder::kDevices, "/x/devs", "/run/user/5", "/x/devs"},
      {RuntimeFolder::kDevices, nullptr, "/run/user/5", "/run/user/5/hollowstave/devices"},
      {RuntimeFolder::kDevices, "", nullptr, "/tmp/hollowstave-42/devices"},
      {RuntimeFolder::kStations, "/s", "/r", "/s"},
      {RuntimeFolder::kStations, nullptr, "/r", "/r/hollowstave/stations"},
      {RuntimeFolder::kStations, "", "", "/tmp/hollowstave-42/stations"},
      {RuntimeFolder::kStations, nullptr, nullptr, "/tmp/hollowstave-42/stations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, RuntimeFolderPath(c.folder, c.named, c.runtime_dir, 42));
  }
}

// Sets an environment variable for the scope, or removes it (null).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied before the variable changes, since setenv and unsetenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // No saved value means the variable was not set, so it is removed again; one that was set but
  // empty comes back empty.
  ~ScopedVariable() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Not a copy: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(RuntimeFolderTest, TheEnvironmentAndTheEffectiveUser) {
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable devices("HOLLOWSTAVE_DEVICE_DIR", "/d");
  // Cleared so that a value in the tester's own environment cannot decide the result.
  ScopedVariable stations("HOLLOWSTAVE_STATION_DIR", nullptr);
  EXPECT_EQ("/d", RuntimeFolderFromEnvironment(RuntimeFolder::kDevices));
  EXPECT_EQ("/tmp/hollowstave-" + std::to_string(::geteuid()) + "/stations",
            RuntimeFolderFromEnvironment(RuntimeFolder::kStations));
}

TEST(RuntimeFolderTest, PreparedOnlyWhenNoOneElseCanPlaceSocketsThere) {
  const testing::ScratchDir scratch("hs-runtime");
  const std::string root = scratch.path();
  // With an empty root the names below would lie directly under "/".
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(0, ::mkdir((root + "/real").c_str(), 0700));
  // The target by itself passes, so a refusal of the link is due to the link alone.
  ASSERT_EQ(0, ::symlink((root + "/real").c_str(), (root + "/link").c_str()));
  ASSERT_EQ(0, ::mkdir((root + "/shared").c_str(), 0700));
  // A separate chmod, because the umask trims the mode given to mkdir: under 022, 0770 would
  // become 0750 and lose the group write bit this case needs.
  ASSERT_EQ(0, ::chmod((root + "/shared").c_str(), 0770));
  // Serves two cases: the file itself gets past mkdir as EEXIST and is refused by the final check,
  // while a folder below it already fails in mkdir.
  std::ofstream(root + "/file") << "x";
  const std::string refused = ": not a directory of this user that no one else can write to";
  struct Case {
    std::string dir;
    std::string error;  // empty: prepared
  } cases[] = {
      {root + "/new/nested/devices", ""},
      {root + "/real", ""},
      {root + "/link", root + "/link" + refused},
      {root + "/shared", root + "/shared" + refused},
      {root + "/file", root + "/file" + refused},
      {root + "/file/below", root + "/file/below: Not a directory"},
      {"", "empty folder name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string error;
    EXPECT_EQ(c.error.empty(), PrepareRuntimeFolder(c.dir, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.error.empty(), RuntimeFolderIsOurs(c.dir));
  }
  struct stat st {};
  // Looks at the parent, not the leaf: missing parents must be created with 0700 too.
  ASSERT_EQ(0, ::stat((root + "/new/nested").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
}

}  // namespace
}  // namespace platform
