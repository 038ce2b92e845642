// One worker run from its start to its record, with a stand-in worker (a
// shell script in the station directory's worker place): the record names
// the terminal the run was started for, its log only when the log was
// kept, and the outcome the process's end decides.
#include "station/run/worker_run.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace station {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;

const Terminal kTerminal = {"usb-3-4", "A1", "\\\\?\\usb#vid_18d1&pid_4ee0#A1#{guid}", "usb-3"};
const RecordedBy kStation = {"Line 1", "host1"};

class WorkerRunTest : public ::testing::Test {
 protected:
  void SetUp() override { names_ = NameRunLog(dir(), 1'797'326'427'123, 2, 9, 1); }
  const std::string& dir() const { return scratch_.path(); }

  void Worker(const std::string& script) {
    const std::string path = dir() + "/" + kWorkerName;
    WriteFile(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  std::unique_ptr<WorkerRun> Start(bool with_log) {
    auto lock = PackageLock::Take(FileSystem::Default(), dir(), LockMode::kShared);
    EXPECT_TRUE(lock.ok()) << lock.status().message();
    auto run = std::make_unique<WorkerRun>(2, kTerminal, std::move(lock).value(), 1'797'326'427'123,
                                           names_);
    if (with_log) {
      RunLog log = OpenRunLog(FileSystem::Default(), dir(), dir() + "/elsewhere", &names_);
      EXPECT_TRUE(log.warning.ok()) << log.warning.message();
      run->SetLog(std::move(log.file));
    }
    std::string error;
    const std::string argument = "@" + kTerminal.interface_path + ",0,1,2";
    const auto launched = LaunchWorker(dir(), argument, names_.result_path, &error);
    EXPECT_TRUE(launched) << error;
    if (launched) run->SetProcess(*launched, argument, WorkerRun::Clock::now());
    return run;
  }

  // Reads the worker's output to its end and takes its exit.
  static void Reap(WorkerRun& run) {
    ReadToEnd(run);
    int status = 0;
    ASSERT_EQ(run.pid(), ::waitpid(run.pid(), &status, 0));
    run.Exited(status, WorkerRun::Clock::now());
  }

  static void ReadToEnd(WorkerRun& run) {
    for (pollfd p{run.output_fd(), POLLIN, 0}; run.output_fd() >= 0; p.fd = run.output_fd()) {
      ASSERT_GE(::poll(&p, 1, -1), 0);
      run.ReadOutput(WorkerRun::Clock::now());
    }
  }

  ScratchDir scratch_;
  RunLogNames names_;
};

TEST_F(WorkerRunTest, TheRecordNamesTheTerminalOfTheRunAndItsLog) {
  Worker("printf 'printed %s\\n' \"$1\"\nexit 3\n");
  auto run = Start(true);
  Reap(*run);
  const RunRecord r = run->Record(kStation, std::nullopt, "", true, 1'797'326'430'000);
  EXPECT_EQ(("Line 1|host1|2|usb-3-4|A1|" + kTerminal.interface_path),
            r.station + "|" + r.host + "|" + std::to_string(r.port) + "|" + r.physical_id + "|" +
                r.serial + "|" + r.interface_path);
  EXPECT_EQ(kResultCrashed, r.result);
  EXPECT_EQ("the worker ended with exit code 3", r.failure_text);
  EXPECT_EQ(3, r.exit_code);
  EXPECT_TRUE(r.left_during_run);
  EXPECT_EQ(2877, r.ended_ms - r.started_ms);
  EXPECT_EQ(names_.log_path, r.log_path);
  run->CloseLog(r);
  const std::string argument = "@" + kTerminal.interface_path + ",0,1,2";
  EXPECT_EQ(argument + "\nprinted " + argument + "\n-- crashed the worker ended with exit code 3\n",
            ReadFile(dir() + "/" + names_.log_path));
}

TEST_F(WorkerRunTest, WithoutItsLogTheRecordNamesNone) {
  Worker("exit 0\n");
  auto run = Start(false);
  Reap(*run);
  const RunRecord r = run->Record(kStation, std::nullopt, "", false, 1'797'326'430'000);
  EXPECT_EQ("", r.log_path);
  EXPECT_EQ("A1", r.serial);
}

// A worker that exited without a result it should have left: the record
// says why its identity and packages are missing, whatever decided it.
TEST_F(WorkerRunTest, TheRecordSaysWhyTheResultIsMissing) {
  const std::string why = "the worker's result file is missing: " + names_.result_path;
  const struct {
    const char* name;
    bool all_done;  // its notifications said so
    const char* result;
    std::string text;
  } cases[] = {
      {"notified done", true, kResultDone, why},
      {"nothing notified", false, kResultFailed, "the worker ended without a result (" + why + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker("exit 0\n");
    auto run = Start(false);
    Reap(*run);
    EXPECT_TRUE(run->ExitedByItself());
    run->progress.all_done = c.all_done;
    run->progress.images_started = run->progress.images_done = c.all_done ? 1 : 0;
    const RunRecord r = run->Record(kStation, std::nullopt, why, false, 1'797'326'430'000);
    EXPECT_EQ(c.result, r.result);
    EXPECT_EQ(c.text, r.failure_text);
  }
}

TEST_F(WorkerRunTest, TheSecondStopFailsARunThatHadNotDoneItsWork) {
  Worker("exec sleep 60\n");
  auto run = Start(true);
  run->EndByStation();
  Reap(*run);
  const RunRecord r = run->Record(kStation, std::nullopt, "", false, 1'797'326'430'000);
  EXPECT_EQ(kResultFailed, r.result);
  EXPECT_EQ("ended by the station's second stop signal", r.failure_text);
  EXPECT_EQ(SIGKILL, r.signal);
}

TEST_F(WorkerRunTest, AWorkerThatHadDoneItsWorkBeforeTheSecondStopPassed) {
  Worker("exit 0\n");
  auto run = Start(true);
  ReadToEnd(*run);  // it has ended; the station has not taken its exit yet
  run->EndByStation();
  Reap(*run);
  const RunRecord r = run->Record(kStation, WorkerResult{"done", "", "", {{1, "G", "V2"}}}, "",
                                  false, 1'797'326'430'000);
  EXPECT_EQ(kResultDone, r.result);
}

TEST_F(WorkerRunTest, AnOpenLinkGetsItsGraceAfterTheExit) {
  Worker("exit 0\n");
  auto run = Start(true);
  run->LinkOpened(7);
  Reap(*run);
  const auto exited = WorkerRun::Clock::now();
  run->Exited(0, exited);
  const auto grace = std::chrono::milliseconds(500);
  EXPECT_FALSE(run->ReadyToRecord(exited + grace / 2, grace));
  EXPECT_TRUE(run->ReadyToRecord(exited + grace, grace));
  run->LinkClosed();
  EXPECT_TRUE(run->ReadyToRecord(exited, grace));
}

// The exit can reach the loop before the link's opening, which waits in the
// queue with the worker's failure text behind it: recorded at once, the run
// would lose that text.
TEST_F(WorkerRunTest, ALinkNotYetHeardOfGetsTheGraceToo) {
  Worker("exit 0\n");
  auto run = Start(true);
  Reap(*run);
  const auto exited = WorkerRun::Clock::now();
  run->Exited(0, exited);
  const auto grace = std::chrono::milliseconds(500);
  EXPECT_FALSE(run->ReadyToRecord(exited, grace));
  EXPECT_TRUE(run->ReadyToRecord(exited + grace, grace));
  run->LinkOpened(7);
  run->LinkClosed();
  EXPECT_TRUE(run->ReadyToRecord(exited, grace));
}

}  // namespace
}  // namespace station
