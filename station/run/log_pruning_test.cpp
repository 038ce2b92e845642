// Old run-log day folders removed from the loop's timer: which folders go,
// which stay (recent days, a running worker's, names that are no day, what
// a link leads to), a huge folder a bounded part per call, and a look at
// the folder once a day.
#include "station/run/log_pruning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/scratch_dir.h"

namespace station {
namespace {

using platform::testing::ScratchDir;

constexpr int64_t kNowMs = 1'797'326'427'123;  // 2026-12-15T09:20:27.123Z
constexpr int64_t kHourMs = 60 * 60 * 1000LL;

bool Exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Steps until nothing is left to do (or far more often than that needs).
void StepMany(LogPruner& pruner, int64_t now_ms, const std::set<std::string>& busy = {}) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pruner.Step(now_ms, busy).ok());
}

TEST(LogPruningTest, RemovesOnlyDaysOlderThanKeptAndNeverABusyFolder) {
  ScratchDir scratch;
  const std::string runs = scratch.path() + "/log/runs";
  const std::string outside = scratch.Write("outside/keep.txt", "not a run log");
  for (const char* day : {"20261001", "20261101", "20261213", "20261214", "20261215", "notes",
                          "2026121", "20261101x"}) {
    scratch.Write(std::string("log/runs/") + day + "/a.txt", "log");
  }
  scratch.Write("log/runs/20261102", "a file named as a day");
  // The workers' own day logs.
  scratch.Write("log/20261212/android_firm.txt", "log");
  scratch.Write("log/20261214/android_firm.txt", "log");
  ASSERT_EQ(0, ::symlink((scratch / "outside").c_str(), (runs + "/20260101").c_str()));

  LogPruner pruner(FileSystem::Default(), scratch.path(), 1);
  StepMany(pruner, kNowMs, {"log/runs/20261001"});

  const struct {
    const char* name;
    bool kept;
  } cases[] = {
      {"20261001", true},   // a running worker writes there
      {"20261101", false},
      {"20261102", false},
      {"20260101", false},  // the link, not what it leads to
      {"20261213", false},  // ended more than a day ago
      {"20261214", true},   // ended 9 hours ago
      {"20261215", true},   {"notes", true}, {"2026121", true}, {"20261101x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kept, Exists(runs + "/" + c.name)) << c.name;
  EXPECT_TRUE(Exists(outside));
  EXPECT_FALSE(Exists(scratch.path() + "/log/20261212"));
  EXPECT_TRUE(Exists(scratch.path() + "/log/20261214/android_firm.txt"));
}

TEST(LogPruningTest, TakesAHugeFolderABoundedPartPerStep) {
  ScratchDir scratch;
  const std::string day = scratch.path() + "/log/runs/20261001";
  const int files = 2 * LogPruner::kBudget + 5;
  for (int i = 0; i < files; ++i) scratch.Write("log/runs/20261001/" + std::to_string(i), "log");
  LogPruner pruner(FileSystem::Default(), scratch.path(), 30);

  for (int left : {files - LogPruner::kBudget, files - 2 * LogPruner::kBudget}) {
    ASSERT_TRUE(pruner.Step(kNowMs, {}).ok());
    const auto count = std::distance(std::filesystem::directory_iterator(day),
                                     std::filesystem::directory_iterator());
    EXPECT_EQ(left, count);
  }
  ASSERT_TRUE(pruner.Step(kNowMs, {}).ok());
  EXPECT_FALSE(Exists(day));
}

TEST(LogPruningTest, LooksOnceADayAndKeepsEverythingAtZero) {
  ScratchDir scratch;
  const std::string runs = scratch.path() + "/log/runs";
  LogPruner pruner(FileSystem::Default(), scratch.path(), 10);
  StepMany(pruner, kNowMs);  // the look at start: no folder yet
  scratch.Write("log/runs/20261001/a.txt", "log");
  StepMany(pruner, kNowMs + 23 * kHourMs);
  EXPECT_TRUE(Exists(runs + "/20261001"));
  StepMany(pruner, kNowMs + 24 * kHourMs);
  EXPECT_FALSE(Exists(runs + "/20261001"));

  scratch.Write("log/runs/20200101/a.txt", "log");
  LogPruner forever(FileSystem::Default(), scratch.path(), 0);
  StepMany(forever, kNowMs);
  EXPECT_TRUE(Exists(runs + "/20200101"));
}

}  // namespace
}  // namespace station
