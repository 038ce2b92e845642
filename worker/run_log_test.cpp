// The run log and the debug trace.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "worker/testing_env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

constexpr const char* kLogFile = "log/20261215/android_firm.txt";

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().Reset(&env_);
    Process().nProcessId = 77;
    dlg_.strLogRoot = dir_.path();
  }
  testing::RecordingEnv env_;
  testing::ScratchDir dir_;
  CHollowstave_2Dlg dlg_{&env_};
};

TEST_F(RunLogTest, LinesAreStampedAndAppended) {
  dir_.Write("log/keep", "");
  dlg_.AppendRunLog("first");
  env_.now.second = 59;
  dlg_.AppendRunLog("");
  EXPECT_EQ("2026-12-15 09:05:07 first\r\n2026-12-15 09:05:59 \r\n", dir_.Read(kLogFile));
}

TEST_F(RunLogTest, DayDirectoryFollowsTheDate) {
  dir_.Write("log/keep", "");
  env_.now = {2027, 1, 2, 0, 0, 1, 0};
  dlg_.AppendRunLog("after midnight");
  EXPECT_EQ("2027-01-02 00:00:01 after midnight\r\n", dir_.Read("log/20270102/android_firm.txt"));
}

TEST_F(RunLogTest, NothingWrittenWhenOffOrLogDirMissing) {
  dlg_.nLogSwitch = 0;
  dir_.Write("log/keep", "");
  dlg_.AppendRunLog("off");
  EXPECT_FALSE(dir_.Exists("log/20261215"));

  dlg_.nLogSwitch = 5;
  testing::ScratchDir other;
  dlg_.strLogRoot = other.path();
  dlg_.AppendRunLog("no log dir");
  EXPECT_FALSE(other.Exists("log"));
}

TEST_F(RunLogTest, ConcurrentWorkersLoseNoLine) {
  // Several processes append at once: every line arrives whole.
  dir_.Write("log/keep", "");
  dlg_.env = platform::Env::Default();
  constexpr int kWorkers = 6;
  constexpr int kLines = 150;
  const std::string payload(300, 'x');
  std::vector<pid_t> children;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        dlg_.AppendRunLog("w" + std::to_string(w) + " " + std::to_string(i) + " " + payload);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const platform::LocalTime t = platform::Env::Default()->GetLocalTime();
  char day[16];
  std::snprintf(day, sizeof(day), "%4d%02d%02d", t.year, t.month, t.day);
  std::istringstream log(dir_.Read(std::string("log/") + day + "/android_firm.txt"));
  std::vector<int> seen(kWorkers, 0);
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    ASSERT_EQ('\r', line.back());
    // "YYYY-MM-DD hh:mm:ss wN i xxx...\r"
    ASSERT_GT(line.size(), 20u);
    std::istringstream fields(line.substr(20));
    std::string who, x;
    int index = -1;
    fields >> who >> index >> x;
    ASSERT_EQ(payload, x) << line;
    const int w = who[1] - '0';
    EXPECT_EQ(seen[w], index) << "lines of one worker stay in order";
    seen[w] = index + 1;
  }
  EXPECT_EQ(kWorkers * kLines, lines);
}

TEST_F(RunLogTest, DebugTraceFormat) {
  DebugTrace("hello");
  DebugTrace("");
  EXPECT_EQ((std::vector<std::string>{"77:hello", "77:"}), env_.debug);
}

}  // namespace
}  // namespace worker
