// hs-devsim as a program: the ready line scripts wait for, serving through
// the socket it names, stopping on SIGTERM or its limits, and its exit
// codes for bad options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestClient;

// A running hs-devsim with its standard output and error captured. Kept
// apart from fastboot/devsim_child.h on purpose: these tests read every line
// and the exit status of runs that never get ready.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& device_dir,
          const std::string& err_path) {
    int out[2];
    EXPECT_EQ(0, ::pipe(out));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::setenv("HOLLOWSTAVE_DEVICE_DIR", device_dir.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(HS_DEVSIM_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(HS_DEVSIM_PATH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_) std::fclose(out_);
  }

  // The next line of standard output without its line end ("" at the end).
  std::string Line() {
    char buf[1024];
    if (!std::fgets(buf, sizeof buf, out_)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The exit status once the program has ended; -1 when killed by a signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(ProgramTest, PrintsWhereItListensServesAndStopsOnSigterm) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program p({"--partitions", dir / "parts", "--serial", "SIG" + std::to_string(sig), "--tcp",
               "0", "--transcript", dir / "t.txt"},
              dir / "devices", dir / "err.txt");
    std::string socket = dir / ("devices/18d1_4ee0_SIG" + std::to_string(sig));
    EXPECT_EQ("interface \\\\?\\usb#vid_18d1&pid_4ee0#SIG" + std::to_string(sig) +
                  "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
              p.Line());
    EXPECT_EQ(0u, p.Line().rfind("tcp 127.0.0.1:", 0));
    ASSERT_EQ("ready " + socket, p.Line());
    {
      TestClient c;
      ASSERT_TRUE(c.Connect(socket));
      EXPECT_EQ("OKAYSIG" + std::to_string(sig), c.Command("getvar:serialno"));
    }
    ::kill(p.pid(), sig);
    EXPECT_EQ(0, p.Wait());
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ("getvar:serialno\tOKAYSIG" + std::to_string(sig) + "\n", ReadFile(dir / "t.txt"));
  }
}

TEST(ProgramTest, StopsByItselfAtItsLimits) {
  TempDir dir;
  {
    Program p({"--discard", "--time-limit", "0.2"}, dir / "devices", dir / "err.txt");
    EXPECT_EQ(0u, p.Line().rfind("interface ", 0));
    EXPECT_EQ(0u, p.Line().rfind("ready ", 0));
    EXPECT_EQ(0, p.Wait());
  }
  {
    Program p({"--discard", "--max-connections", "1"}, dir / "devices", dir / "err.txt");
    p.Line();
    std::string ready = p.Line();
    TestClient c;
    ASSERT_TRUE(c.Connect(ready.substr(6)));
    EXPECT_EQ("OKAY", c.Command("reboot"));
    EXPECT_EQ(0, p.Wait());
    EXPECT_EQ("hs-devsim: stopped after 1 connections, 1 commands, 0 bytes\n",
              ReadFile(dir / "err.txt"));
  }
}

TEST(ProgramTest, BadOptionsExitWithAReason) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* first_error_line;
  } cases[] = {
      {{"--bogus", "1"}, 2, "hs-devsim: unknown option 'bogus'"},
      {{"--serial"}, 2, "hs-devsim: --serial needs a value"},
      {{"--discard=yes"}, 2, "hs-devsim: --discard takes no value"},
      {{"--fault", "boom x"}, 2, "hs-devsim: fault 'boom x': unknown kind 'boom'"},
      {{}, 1, "hs-devsim: give --partitions DIR, or --discard to store nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_error_line);
    Program p(c.args, dir / "devices", dir / "err.txt");
    EXPECT_EQ("", p.Line());
    EXPECT_EQ(c.code, p.Wait());
    std::string err = ReadFile(dir / "err.txt");
    EXPECT_EQ(c.first_error_line, err.substr(0, err.find('\n')));
  }
}

}  // namespace
}  // namespace devsim
