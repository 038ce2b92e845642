// The run log and the debug trace.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "worker/testing_env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Checks the run log and the debug trace, mostly on real files in a scratch directory and with a
// recording environment whose settable clock lets whole stamped lines be compared; this path
// follows from that clock's starting date. The failure cases use an environment that makes chosen
// file operations fail with a chosen errno, and expect one report on both stderr and the trace.
// The concurrency test switches to the real environment and forks writers, because it is about
// separate processes sharing one file.
constexpr const char* kLogFile = "log/20261215/android_firm.txt";

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().Reset(&env_);
    // A fixed id gives each trace line the known prefix "77:".
    Process().nProcessId = 77;
    dlg_.strLogRoot = dir_.base();
  }
  testing::RecordingEnv env_;
  testing::ScratchDir dir_;
  CHollowstave_2Dlg dlg_{&env_};
};

TEST_F(RunLogTest, LinesAreStampedAndAppended) {
  // Makes the log folder exist: AppendRunLog creates the day's folder but not its parent, and
  // without the parent the line would be lost.
  dir_.Write("log/keep", "");
  dlg_.AppendRunLog("first");
  // Moving the clock between the calls shows that each line is stamped when written; an empty
  // message still gets its own line.
  env_.now.second = 59;
  dlg_.AppendRunLog("");
  EXPECT_EQ("2026-12-15 09:05:07 first\r\n2026-12-15 09:05:59 \r\n", dir_.Read(kLogFile));
}

TEST_F(RunLogTest, DayDirectoryFollowsTheDate) {
  dir_.Write("log/keep", "");
  // One-digit month and day check the zero padding in both the folder name and the stamp.
  env_.now = {2027, 1, 2, 0, 0, 1, 0};
  dlg_.AppendRunLog("after midnight");
  EXPECT_EQ("2027-01-02 00:00:01 after midnight\r\n", dir_.Read("log/20270102/android_firm.txt"));
}

TEST_F(RunLogTest, NothingWrittenWhenOffOrLogDirMissing) {
  dlg_.nLogSwitch = 0;
  dir_.Write("log/keep", "");
  dlg_.AppendRunLog("off");
  EXPECT_FALSE(dir_.Exists("log/20261215"));

  // Any value but 0 turns the log on, so here it is the absent log folder alone that stops the
  // line.
  dlg_.nLogSwitch = 5;
  testing::ScratchDir other;
  dlg_.strLogRoot = other.base();
  dlg_.AppendRunLog("no log dir");
  EXPECT_FALSE(other.Exists("log"));
}

TEST_F(RunLogTest, ALineLeftTornStaysApart) {
  // Ends without a line break, as after a death in mid-write; the next append has to put "\r\n"
  // before its own stamp.
  dir_.Write(kLogFile, "2026-12-15 08");
  dlg_.AppendRunLog("next");
  EXPECT_EQ("2026-12-15 08\r\n2026-12-15 09:05:07 next\r\n", dir_.Read(kLogFile));
}

// Fails the run log's file operations as a full or read-only file system,
// or another worker's long hold, would.
class FailingFilesEnv : public testing::RecordingEnv {
 public:
  // Opens without trouble and fails on writing, which takes AppendRunLog to its last error branch.
  // errno is set because the reported reason is read from it.
  class FullFile : public platform::ExclusiveFile {
   public:
    bool Write(std::string_view) override {
      errno = ENOSPC;
      return false;
    }
  };
  bool CreateDirectory(const std::string& path) override {
    if (create_error == 0) return RecordingEnv::CreateDirectory(path);
    errno = create_error;
    return false;
  }
  std::unique_ptr<platform::ExclusiveFile> OpenExclusive(const std::string& path,
                                                         platform::OpenMode mode,
                                                         unsigned wait_ms) override {
    if (full) return std::make_unique<FullFile>();
    if (open_error == 0) return RecordingEnv::OpenExclusive(path, mode, wait_ms);
    errno = open_error;
    return nullptr;
  }
  int create_error = 0;
  int open_error = 0;
  bool full = false;
};

TEST(RunLogFailureTest, FailedAppendsAreReported) {
  testing::ScratchDir dir;
  const std::string file = dir.base() + "log/20261215/android_firm.txt";
  // The defaults describe a working station, so a case names only what is broken. In the read-only
  // case both steps fail, and the report must give the folder's error, the cause, and not the
  // ENOENT of the open that follows from it.
  struct Case {
    const char* name;
    bool log_dir = true;
    // The path exists, so no folder is created and the failure first shows when the log is opened
    // beneath a plain file.
    bool day_is_a_file = false;
    int create_error = 0;
    int open_error = 0;
    bool full = false;
    std::string why;
  } cases[] = {
      {.name = "no log folder", .log_dir = false,
       .why = "cannot create its folder: No such file or directory"},
      {.name = "the day's folder is a file", .day_is_a_file = true, .why = "Not a directory"},
      {.name = "read-only station folder", .create_error = EROFS, .open_error = ENOENT,
       .why = "cannot create its folder: Read-only file system"},
      {.name = "file system full", .full = true, .why = "No space left on device"},
      {.name = "held by another worker", .open_error = EWOULDBLOCK,
       .why = "another worker held it for over 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch directory; a day folder left by an earlier case would hide a
    // failure to create it.
    std::filesystem::remove_all(dir.base() + "log");
    if (c.log_dir) dir.Write("log/keep", "");
    if (c.day_is_a_file) dir.Write("log/20261215", "");
    FailingFilesEnv env;
    env.create_error = c.create_error;
    env.open_error = c.open_error;
    env.full = c.full;
    Process().Reset(&env);
    Process().nProcessId = 77;
    CHollowstave_2Dlg dlg(&env);
    dlg.strLogRoot = dir.base();
    ::testing::internal::CaptureStderr();
    dlg.AppendRunLog("line");
    // The path is expected with slashes, since the report passes it through MapPath, although
    // AppendRunLog joins it with backslashes.
    const std::string report = "run log: line not written to '" + file + "' (" + c.why + ")";
    EXPECT_EQ(report + "\n", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>{"77:" + report}, env.debug);
  }
}

TEST(RunLogTextTest, PrintableText) {
  // Line breaks must come out escaped, so a text cannot start a log line of its own. Bytes above
  // 0x7f and backslashes pass unchanged, so a literal "\x41" in the input looks just like an
  // escape.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"product:M50|serialno:S1", "product:M50|serialno:S1"},
      {"M50\r\n2026-12-15 forged", "M50\\x0d\\x0a2026-12-15 forged"},
      {"tab\there\x1b[2J\x7f", "tab\\x09here\\x1b[2J\\x7f"},
      {std::string("cut\0after", 9), "cut"},
      {"caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, PrintableText(c.text));
  }
}

TEST_F(RunLogTest, ConcurrentWorkersLoseNoLine) {
  // Several processes append at once: every line arrives whole.
  dir_.Write("log/keep", "");
  dlg_.env = platform::Env::Default();
  // Must not exceed 10, because the worker's number is read back from a single digit.
  constexpr int kWorkers = 6;
  constexpr int kLines = 150;
  const std::string payload(300, 'x');
  std::vector<pid_t> children;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends through _exit(), so it runs neither the rest of the test nor the fixture's
    // destructors.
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
    // The stamp with its trailing space takes 20 characters: 10 for the date, 8 for the time and 2
    // spaces. The closing '\r' counts as whitespace and so stays out of x.
    std::istringstream fields(line.substr(20));
    std::string who, x;
    int index = -1;
    fields >> who >> index >> x;
    ASSERT_EQ(payload, x) << line;
    const int w = who[1] - '0';
    // seen[w] holds the index expected next from worker w, so a lost, doubled or swapped line
    // fails here.
    EXPECT_EQ(seen[w], index) << "lines of one worker stay in order";
    seen[w] = index + 1;
  }
  // Catches what the order check cannot: lines missing at the end of a worker's run. The total
  // must be 6 * 150 = 900.
  EXPECT_EQ(kWorkers * kLines, lines);
}

TEST_F(RunLogTest, DebugTraceFormat) {
  DebugTrace("hello");
  DebugTrace("");
  EXPECT_EQ((std::vector<std::string>{"77:hello", "77:"}), env_.debug);
}

}  // namespace
}  // namespace worker
