// The real hs-station against the worker's notification operations over
// the real station link: exact records, a hung station, a vanishing one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/station_messages.h"
#include "platform/station_wire.h"
#include "worker/worker_state.h"

// Runs the built hs-station as a child process and plays the worker inside the test process, so
// records show the test's own pid. StationProcess starts the child with its standard output on a
// pipe and hands out the lines one at a time, without their times, for exact comparison. The
// fixture points both sides at one private station folder through the environment, which has to be
// set before a station starts. Each test then sends notifications, reads the records, and ends the
// child by a signal, a time limit or the destructor.
extern char** environ;

namespace station {
namespace {

using namespace std::chrono_literals;

// A record with its "time" field (always the first) taken out.
std::string WithoutTime(const std::string& line) {
  const std::string head = "{\"time\":";
  const size_t comma = line.find(',');
  // rfind from position 0 only tests the start of the line. {"time":1.5,"conn":1} becomes
  // {"conn":1}, and a line of another shape comes back unchanged, so that a failed comparison
  // shows it.
  if (line.rfind(head, 0) != 0 || comma == std::string::npos) return line;
  return "{" + line.substr(comma + 1);
}

// hs-station as a child process whose JSON lines the test reads.
class StationProcess {
 public:
  explicit StationProcess(std::vector<std::string> args) {
    args.insert(args.begin(), HS_STATION_BINARY);
    // The pointers lead into the strings of `args`, which must not change until the child is
    // spawned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy made as its standard
    // output. The parent also closes its own write end after the spawn; otherwise the pipe would
    // never report its end when the child exits.
    EXPECT_EQ(0, ::pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(0, posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  // Ends a child the test left running and reaps it. After an earlier Wait, pid_ is -1 and only
  // the pipe is left to close.
  ~StationProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
  }

  // The next line without its time stamp, or "" at the end of the output
  // or after `wait` without one.
  std::string NextRecord(std::chrono::milliseconds wait = 10s) {
    // One deadline covers all the reads for a line, so output that arrives in pieces does not
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // One read can bring several lines; the rest stays in buffer_ and is served before the pipe
      // is read again.
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return WithoutTime(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Every record up to the end of the output.
  std::vector<std::string> RestOfRecords() {
    std::vector<std::string> records;
    // Ten seconds of silence also ends the loop, so call this once the station has been told to
    // stop or will stop by itself.
    for (std::string r = NextRecord(); !r.empty(); r = NextRecord()) records.push_back(r);
    return records;
  }

  // Call only before Wait: afterwards pid_ is -1, and kill would take that as every process the
  // user may signal.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Gives the exit status, or -1 if a signal ended the child.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Adds up the requested sleeps instead of pausing, which keeps the tests quick and lets them check
// the total.
class QuietEnv : public platform::EnvWrapper {
 public:
  QuietEnv() : EnvWrapper(platform::Env::Default()) {}
  void Sleep(unsigned ms) override { slept_ms += ms; }
  unsigned slept_ms = 0;
};

class StationToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes running side by side out of each other's folders.
    dir_ = "/tmp/hs_station_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    ::setenv("HOLLOWSTAVE_STATION_DIR", (dir_ + "/stations").c_str(), 1);
    worker::Process().Reset(&env_);
  }
  void TearDown() override {
    ::unsetenv("HOLLOWSTAVE_STATION_DIR");
    std::filesystem::remove_all(dir_);
  }

  // Starts hs-station under `caption` and waits for its ready line.
  std::unique_ptr<StationProcess> StartStation(const std::string& caption,
                                               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--caption", caption};
    args.insert(args.end(), extra.begin(), extra.end());
    auto station = std::make_unique<StationProcess>(args);
    // The ready line has to come first, since a window looked up before the station is published
    // might not be found.
    const std::string ready = station->NextRecord();
    EXPECT_EQ(0u, ready.find("{\"event\":\"ready\"")) << ready;
    return station;
  }

  std::string Connected() {
    return "{\"event\":\"connected\",\"conn\":1,\"pid\":" + std::to_string(::getpid()) + "}";
  }

  std::string dir_;
  QuietEnv env_;
};

// Sends one notification of each kind and compares the whole session, from connecting to
// disconnecting. The second caption has 255 bytes, the longest that hs-station accepts.
TEST_F(StationToolTest, RecordsExactlyWhatTheWorkerSent) {
  struct Case {
    std::string caption;
    int port;
    std::string error;
    std::string text;
  } cases[] = {
      {"Station 下载 a/b", 3, "data size too large",
       "\"text\":\"Hollowstave|3|data size too large\""},
      {std::string(255, 'S'), 12, "remote failure", "\"text\":\"Hollowstave|12|remote failure\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto station = StartStation(c.caption);
    {
      worker::CHollowstave_2Dlg dlg(&env_);
      dlg.nPort = c.port;
      dlg.pStationWnd = env_.FindStationWindow(c.caption);
      ASSERT_NE(nullptr, dlg.pStationWnd);
      dlg.PostPortStatus(0);
      dlg.PostPortStatus(platform::STATUS_IMAGE_STEP);
      dlg.PostNoMatch();
      dlg.SendFailureText(c.error);
      dlg.PostPortStatus(platform::STATUS_ALL_DONE);
    }  // the worker ends: its link closes
    const std::string port = std::to_string(c.port);
    const std::string head = "{\"conn\":1,";
    // The text is "Hollowstave", a bar, the port, a bar and the error. The 13 counts the 11
    // letters and two bars, so port 3 with the 19-byte error gives 33.
    const std::vector<std::string> want = {
        Connected(),
        head + "\"msg\":1138,\"wparam\":" + port + ",\"lparam\":0}",
        head + "\"msg\":1138,\"wparam\":" + port + ",\"lparam\":1002}",
        head + "\"msg\":1135,\"wparam\":" + port + ",\"lparam\":39}",
        head + "\"msg\":1154,\"wparam\":" + port + ",\"lparam\":39}",
        head + "\"msg\":74,\"wparam\":" + std::to_string(::getpid()) +
            ",\"lparam\":0,\"dwdata\":0,\"cbdata\":" +
            std::to_string(c.error.size() + 13 + port.size()) + "," + c.text + "}",
        "{\"event\":\"answered\",\"conn\":1,\"result\":1}",
        head + "\"msg\":1138,\"wparam\":" + port + ",\"lparam\":1003}",
        "{\"event\":\"disconnected\",\"conn\":1}",
    };
    std::vector<std::string> got;
    // Reads just as many records as expected; the station is still running, so waiting for the end
    // of its output would cost the full time limit.
    for (size_t i = 0; i < want.size(); ++i) got.push_back(station->NextRecord());
    EXPECT_EQ(want, got);
    station->Signal(SIGTERM);
    EXPECT_EQ(std::vector<std::string>{"{\"event\":\"stopped\"}"}, station->RestOfRecords());
    EXPECT_EQ(0, station->Wait());
    // The worker asked for 500 ms of sleep in all. The count is cleared because both cases share
    // one env_.
    EXPECT_EQ(500u, env_.slept_ms);
    env_.slept_ms = 0;
  }
}

TEST_F(StationToolTest, AnswerValueAndDelayReachTheSender) {
  auto station = StartStation("delayed", {"--answer", "-9", "--answer-delay", "300"});
  auto window = env_.FindStationWindow("delayed");
  ASSERT_NE(nullptr, window);
  // The delay holds the answer back but must not make the sender give up, and the negative value
  // has to arrive with its sign.
  EXPECT_EQ(-9, platform::SendCopyData(window.get(), 1, 0, "x", 1));
}

TEST_F(StationToolTest, HungStationDoesNotHangTheWorker) {
  auto station = StartStation("hung", {"--hang"});
  worker::CHollowstave_2Dlg dlg(&env_);
  dlg.nPort = 1;
  dlg.pStationWnd = env_.FindStationWindow("hung");
  ASSERT_NE(nullptr, dlg.pStationWnd);
  dlg.SendFailureText("remote failure");  // returns after the bounded wait
  dlg.PostPortStatus(7);                  // the link still works afterwards
  EXPECT_EQ(Connected(), station->NextRecord());
  // "Hollowstave|1|remote failure" is 28 bytes. The port status follows directly, with no
  // "answered" record between them.
  EXPECT_NE(std::string::npos, station->NextRecord().find("\"cbdata\":28,"));
  EXPECT_EQ("{\"conn\":1,\"msg\":1138,\"wparam\":1,\"lparam\":7}", station->NextRecord());
}

TEST_F(StationToolTest, VanishedOrMissingStationNeitherBlocksNorCrashes) {
  auto station = StartStation("vanishing");
  worker::CHollowstave_2Dlg dlg(&env_);
  dlg.pStationWnd = env_.FindStationWindow("vanishing");
  ASSERT_NE(nullptr, dlg.pStationWnd);
  dlg.PostPortStatus(0);
  // SIGKILL gives the station no chance to clean up. Waiting for its end makes sure the sends
  // below meet a dead peer.
  station->Signal(SIGKILL);
  station->Wait();
  const auto start = std::chrono::steady_clock::now();
  dlg.PostPortStatus(1002);
  dlg.PostNoMatch();
  dlg.SendFailureText("remote failure");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // no wait for a dead station

  // Its socket file stays behind; nobody listens there any more.
  EXPECT_EQ(nullptr, env_.FindStationWindow("vanishing"));
  EXPECT_EQ(nullptr, env_.FindStationWindow("nobody publishes this"));
  // Without a station window both calls simply have to return.
  dlg.pStationWnd.reset();
  dlg.PostPortStatus(1003);
  dlg.SendFailureText("remote failure");
}

TEST_F(StationToolTest, PublishingRules) {
  auto first = StartStation("twice");
  // Started directly because StartStation expects a ready line. The reason for the refusal goes to
  // standard error, so the pipe ends empty.
  StationProcess second({"--caption", "twice"});
  EXPECT_EQ("", second.NextRecord());  // refused, prints no ready line
  EXPECT_EQ(1, second.Wait());

  first->Signal(SIGKILL);
  first->Wait();
  auto again = StartStation("twice");  // a stale socket is replaced
  EXPECT_NE(nullptr, env_.FindStationWindow("twice"));
  // An orderly stop must remove the socket file, unlike the SIGKILL above, which left one for the
  // new station to replace.
  again->Signal(SIGINT);
  EXPECT_EQ(0, again->Wait());
  EXPECT_FALSE(
      std::filesystem::exists(platform::station_wire::SocketPath(dir_ + "/stations", "twice")));

  auto timed = StartStation("timed", {"--exit-after", "1"});
  EXPECT_EQ(std::vector<std::string>{"{\"event\":\"stopped\"}"}, timed->RestOfRecords());
  EXPECT_EQ(0, timed->Wait());

  // A station folder that others can write to is refused.
  std::filesystem::create_directories(dir_ + "/open");
  // Set explicitly because the umask usually strips write permission for others from a new folder.
  std::filesystem::permissions(dir_ + "/open", std::filesystem::perms::all);
  StationProcess open_dir({"--caption", "x", "--dir", dir_ + "/open"});
  EXPECT_EQ("", open_dir.NextRecord());
  EXPECT_EQ(1, open_dir.Wait());
}

}  // namespace
}  // namespace station
