// The fixture of the client's unit tests: a fresh state object wired to a
// scripted driver, a station window that records posts, a clock that moves
// a fixed step per reading, and both console streams captured in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fastboot/client_state.h"
#include "fastboot/fake_usb_driver.h"
#include "fastboot/usb_transport.h"
#include "platform/env.h"

namespace fastboot::testing {

class RecordingWindow : public platform::StationWindow {
 public:
  struct Post {
    uint32_t message;
    int64_t wparam;
    int64_t lparam;
  };
  std::vector<Post> posts;

  void Post(uint32_t message, int64_t wparam, int64_t lparam) override {
    posts.push_back({message, wparam, lparam});
  }
  int64_t SendCopyData(int64_t, uint64_t, const void*, uint32_t) override {
    return 0;
  }
  std::vector<int64_t> LParams() const {
    std::vector<int64_t> values;
    for (const auto& p : posts) values.push_back(p.lparam);
    return values;
  }
};

// Local time that starts at 2024-03-01 12:00:00.000 and advances
// `step_ms` with every reading.
class SteppingClockEnv : public platform::EnvWrapper {
 public:
  SteppingClockEnv() : EnvWrapper(platform::Env::Default()) {}
  int step_ms = 250;
  int readings = 0;
  platform::LocalTime GetLocalTime() override {
    const long ms = static_cast<long>(readings++) * step_ms;
    platform::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 1;
    t.hour = 12;
    t.minute = static_cast<int>(ms / 60000);
    t.second = static_cast<int>(ms / 1000 % 60);
    t.milliseconds = static_cast<int>(ms % 1000);
    return t;
  }
};

// A FILE* whose contents a test can read back.
class CapturedStream {
 public:
  CapturedStream() { Open(); }
  ~CapturedStream() { Close(); }
  // Drops everything written so far.
  void Clear() {
    Close();
    Open();
  }
  FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  void Open() { file_ = open_memstream(&buffer_, &size_); }
  void Close() {
    std::fclose(file_);
    std::free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
  }

  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_ = nullptr;
};

class ClientTest : public ::testing::Test {
 protected:
  static constexpr int kPort = 3;

  // Callable again inside a test to start a fresh case of a table.
  void SetUp() override {
    driver_ = FakeUsbDriver();
    window_.posts.clear();
    out_.Clear();
    err_.Clear();
    ClientState& state = State();
    state.Reset(&env_, &driver_);
    state.console_out = out_.file();
    state.console_err = err_.file();
    state.progress.station_window = &window_;
    state.progress.port_index = kPort;
  }
  void TearDown() override { State().Reset(); }

  // A handle on the fake device; the test or a failure closes it.
  UsbHandle* Open() {
    UsbHandle* handle = OpenUsbByName(State(), L"fake");
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  std::string ErrorText() const { return State().FastbootErrorText; }
  bool Released() const { return State().DeviceReleased == 1; }

  FakeUsbDriver driver_;
  RecordingWindow window_;
  SteppingClockEnv env_;
  CapturedStream out_;
  CapturedStream err_;
};

}  // namespace fastboot::testing
