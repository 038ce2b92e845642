// Run-log names, and the folders and file made through the Env seam: a
// failure names the path and the reason, and nothing is left half made.
#include "station/run/run_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/testing/scratch_dir.h"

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
  auto env = platform::NewPosixEnv();
  const RunLogNames names = NameRunLog(dir, kStartedMs, 1, 5, 1);
  for (const char* line : {"one\n", "two\n"}) {
    auto log = OpenRunLog(*env, dir, names);
    ASSERT_TRUE(log.ok()) << log.status().message();
    ASSERT_TRUE((*log)->Write(line));
  }
  EXPECT_EQ("one\ntwo\n", ReadFile(dir + "/" + names.log_path));
}

// Fails the one call it is told to, with its errno, and forwards the rest.
class FailingEnv : public platform::EnvWrapper {
 public:
  FailingEnv(platform::Env* target, std::string fail_path, int error)
      : EnvWrapper(target), fail_path_(std::move(fail_path)), error_(error) {}
  bool CreateDirectory(const std::string& path) override {
    if (path != fail_path_) return EnvWrapper::CreateDirectory(path);
    errno = error_;
    return false;
  }
  std::unique_ptr<platform::ExclusiveFile> OpenExclusive(const std::string& path,
                                                         platform::OpenMode mode,
                                                         unsigned wait_ms) override {
    if (path != fail_path_) return EnvWrapper::OpenExclusive(path, mode, wait_ms);
    errno = error_;
    return nullptr;
  }

 private:
  std::string fail_path_;
  int error_;
};

TEST(RunLogTest, AFailureNamesThePathAndTheReason) {
  const std::string day = "log/runs/20261215";
  const std::string file = day + "/092027_port2_9-1.txt";
  struct Case {
    const char* name;
    std::string fail;  // relative to DIR; empty: none
    int error;
    bool runs_is_a_file;
    std::string want;
  };
  const Case cases[] = {
      {"log folder refused", "log", EACCES, false,
       "cannot keep the run's log: log: Permission denied"},
      {"day folder refused", day, EROFS, false,
       "cannot keep the run's log: " + day + ": Read-only file system"},
      {"file not opened", file, ENOSPC, false,
       "cannot keep the run's log: " + file + ": No space left on device"},
      {"a file in the folder's place", "", 0, true,
       "cannot keep the run's log: " + day + ": Not a directory"},
  };
  auto real = platform::NewPosixEnv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string& dir = scratch.path();
    if (c.runs_is_a_file) {
      std::filesystem::create_directories(dir + "/log");
      WriteFile(dir + "/log/runs", "not a folder");
    }
    FailingEnv env(real.get(), c.fail.empty() ? "" : dir + "/" + c.fail, c.error);
    const auto log = OpenRunLog(env, dir, NameRunLog(dir, kStartedMs, 2, 9, 1));
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(c.want, log.status().message());
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + file));
  }
}

}  // namespace
}  // namespace station
