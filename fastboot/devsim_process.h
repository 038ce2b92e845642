// Test helper: the device simulator program (hs-devsim) in a scratch folder
// of its own, registered in a private device directory, with its
// partitions and transcript readable by the test. Stopped on destruction.
// The one way the client's tests start the simulator; the simulator's own
// tests (tools/devsim) run the program directly to see its exit codes.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fastboot/client_fixture.h"
#include "fastboot/devsim_child.h"
#include "fastboot/usb_driver.h"
#include "platform/testing/scratch_dir.h"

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
    std::vector<std::string> args = {HS_DEVSIM_PATH, "--device-dir", root_ + "/devices",
                                     "--partitions",  root_ + "/parts", "--transcript",
                                     root_ + "/transcript"};
    args.insert(args.end(), extra.begin(), extra.end());
    return child_.Start(std::move(args), root_ + "/devsim.log");
  }

  // Ends the simulator; its transcript is complete afterwards.
  void Stop() { child_.Stop(); }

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
  DevsimChild child_;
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
