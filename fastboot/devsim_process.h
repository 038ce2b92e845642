// Test helper: the device simulator program (hs-devsim) in a scratch folder
// of its own, registered in a private device directory, with its
// partitions and transcript readable by the test. Stopped on destruction.
// The one way the client's tests start the simulator; the simulator's own
// tests (tools/devsim) run the program directly to see its exit codes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fastboot/client_fixture.h"
#include "fastboot/usb_driver.h"
#include "platform/testing/scratch_dir.h"

extern char** environ;

namespace fastboot::testing {

inline std::string ReadWholeFile(const std::string& path) {
  return platform::testing::ReadFile(path);
}
inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  platform::testing::WriteFile(path, bytes);
}

class DevsimProcess {
 public:
  // Makes the scratch folder and points HOLLOWSTAVE_DEVICE_DIR at it for
  // the life of this object.
  DevsimProcess() {
    EXPECT_FALSE(root_.empty());
    std::filesystem::create_directory(root_ + "/devices");
    std::filesystem::permissions(root_ + "/devices",
                                 std::filesystem::perms::owner_all);
    const char* saved = std::getenv("HOLLOWSTAVE_DEVICE_DIR");
    had_dir_ = saved != nullptr;
    if (had_dir_) saved_dir_ = saved;
    ::setenv("HOLLOWSTAVE_DEVICE_DIR", (root_ + "/devices").c_str(), 1);
  }
  ~DevsimProcess() {
    Stop();
    if (had_dir_) {
      ::setenv("HOLLOWSTAVE_DEVICE_DIR", saved_dir_.c_str(), 1);
    } else {
      ::unsetenv("HOLLOWSTAVE_DEVICE_DIR");
    }
  }
  DevsimProcess(const DevsimProcess&) = delete;
  DevsimProcess& operator=(const DevsimProcess&) = delete;

  // Starts hs-devsim with `extra` options and waits for its ready line.
  // Returns the interface path that selects it ("" when it did not start).
  // Its standard error goes to devsim.log in the scratch folder. A second
  // Start() stops the first simulator; partitions and transcript carry on.
  std::string Start(const std::vector<std::string>& extra) {
    Stop();
    const std::string log = root_ + "/devsim.log";
    std::vector<std::string> args = {HS_DEVSIM_PATH, "--device-dir",
                                     root_ + "/devices", "--partitions",
                                     root_ + "/parts", "--transcript",
                                     root_ + "/transcript"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    const int spawned =
        posix_spawn(&pid_, HS_DEVSIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      return "";
    }
    out_ = ::fdopen(out[0], "r");
    std::string interface_path;
    char line[1024];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      const std::string text(line);
      if (text.rfind("interface ", 0) == 0) {
        interface_path = text.substr(10, text.size() - 11);
      }
      if (text.rfind("ready", 0) == 0) return interface_path;
    }
    return "";
  }

  // Ends the simulator; its transcript is complete afterwards.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  const std::string& root() const { return root_; }
  std::string Partition(const std::string& name) const {
    return ReadWholeFile(root_ + "/parts/" + name);
  }
  // The commands the device received, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    std::istringstream lines(ReadWholeFile(root_ + "/transcript"));
    for (std::string line; std::getline(lines, line);) {
      commands.push_back(line.substr(0, line.find('\t')));
    }
    return commands;
  }

 private:
  platform::testing::ScratchDir scratch_{"hs-flash"};
  const std::string root_ = scratch_.path();
  std::string saved_dir_;
  bool had_dir_ = false;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A client test with a simulator process of its own, reached through the
// real backends.
class SimulatorTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sim_ = std::make_unique<DevsimProcess>();
  }
  void TearDown() override {
    sim_.reset();
    ClientTest::TearDown();
  }
  // Starts the simulator with `options`; its interface path.
  std::string StartSimulator(const std::vector<std::string>& options) {
    State().driver = DefaultUsbDriver();
    const std::string path = sim_->Start(options);
    EXPECT_FALSE(path.empty());
    return path;
  }
  // Starts the simulator with `options` and opens it through the real
  // backend chooser; null (and a test failure) when either fails.
  UsbHandle* StartAndOpen(const std::vector<std::string>& options) {
    UsbHandle* handle = OpenUsbByName(State(), WidenPath(StartSimulator(options)).c_str());
    EXPECT_NE(handle, nullptr) << "last error " << GetLastError();
    return handle;
  }

  std::unique_ptr<DevsimProcess> sim_;
};

}  // namespace fastboot::testing
