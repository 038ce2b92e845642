// Test helpers for the worker: a scratch station directory on disk and an
// Env that records the debug output and the time instead of using the
// system's.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/station_messages.h"
#include "platform/testing/scratch_dir.h"
#include "worker/device_api.h"

namespace worker::testing {

// One log of everything a run does that a test checks in order: station
// messages ("post 0", "post 1002" for the port status, "post
// UM_PORT_NO_MATCH:39" for others, "text Hollowstave|3|..."), device calls
// ("flash boot /x/boot.img", "reboot", "close") and pauses ("sleep 500").
using EventLog = std::vector<std::string>;


class RecordingEnv : public platform::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(platform::Env::Default()) {}

  void OutputDebugString(const std::string& text) override { debug.push_back(text); }
  platform::LocalTime GetLocalTime() override { return now; }
  void Sleep(unsigned milliseconds) override {
    slept_ms += milliseconds;
    if (log != nullptr) log->push_back("sleep " + std::to_string(milliseconds));
  }
  int ProcessId() override { return 4242; }
  std::unique_ptr<platform::StationWindow> FindStationWindow(const std::string& caption) override {
    looked_up.push_back(caption);
    return nullptr;
  }

  std::vector<std::string> debug;
  std::vector<std::string> looked_up;
  platform::LocalTime now{2026, 12, 15, 9, 5, 7, 0};
  unsigned slept_ms = 0;
  EventLog* log = nullptr;  // pauses are recorded here when set
};

class RecordingWindow : public platform::StationWindow {
 public:
  explicit RecordingWindow(EventLog* log) : log_(log) {}
  void Post(uint32_t message, int64_t wparam, int64_t lparam) override {
    std::string event = "post ";
    if (message != platform::UM_PORT_STATUS) event += platform::MessageName(message) + ":";
    log_->push_back(event + std::to_string(lparam));
    last_wparam = wparam;
  }
  int64_t SendCopyData(int64_t wparam, uint64_t, const void* data, uint32_t size) override {
    log_->push_back("text " + std::string(static_cast<const char*>(data), size));
    last_wparam = wparam;
    return 1;
  }
  int64_t last_wparam = -1;

 private:
  EventLog* log_;
};

// A scripted device: answers from fields, records every call in the log.
class FakeDevice : public DeviceApi {
 public:
  struct Flash {
    int result = 0;
    std::string error;      // left in the error text on failure
    bool release = false;   // the failure closed the handle
  };

  explicit FakeDevice(EventLog* log) : log_(log) {}

  fastboot::UsbHandle* OpenUsb(const std::string& path) override {
    log_->push_back("open " + path);
    return can_open ? handle() : nullptr;
  }
  int GetBootVersion(fastboot::UsbHandle*, char* buffer) override {
    log_->push_back("getvar version");
    std::strncpy(buffer, boot_version.c_str(), 60);
    released = released || release_on_boot_version;
    return 0;
  }
  int GetVariousInfo(fastboot::UsbHandle*, char* buffer) override {
    log_->push_back("getvar identity");
    std::strncpy(buffer, various_info.c_str(), 206);
    return 0;
  }
  int FlashImage(fastboot::UsbHandle* usb, const std::string& partition, const std::string& path,
                 platform::WindowHandle, int port, fastboot::ImageCheck*) override {
    log_->push_back("flash " + partition + " " + path + (usb ? "" : " (no handle)"));
    last_port = port;
    const auto it = flashes.find(partition);
    if (it == flashes.end() || it->second.result == 0) return 0;
    error_text = it->second.error;
    released = released || it->second.release;
    return it->second.result;
  }
  int SendCommand(const std::string& command, fastboot::UsbHandle*) override {
    log_->push_back(command);
    released = released || release_on_command;
    return 0;
  }
  int Reboot(fastboot::UsbHandle*) override {
    log_->push_back("reboot");
    released = released || release_on_reboot;
    return 0;
  }
  int CloseUsb(fastboot::UsbHandle*) override {
    log_->push_back("close");
    released = true;
    return 0;
  }
  bool DeviceReleased() override { return released; }
  std::string ErrorText() override { return error_text; }
  void SetErrorText(const std::string& text) override { error_text = text; }

  static fastboot::UsbHandle* handle() {
    static char dummy;
    return reinterpret_cast<fastboot::UsbHandle*>(&dummy);
  }

  bool can_open = true;
  std::string boot_version = "M50*V1.0";
  std::string various_info = "product:M50|serialno:S1|secure:yes";
  std::map<std::string, Flash> flashes;  // by partition
  bool release_on_boot_version = false;
  bool release_on_command = false;
  bool release_on_reboot = false;  // the restart loses the device
  bool released = false;
  std::string error_text;
  int last_port = -1;

 private:
  EventLog* log_;
};

using platform::testing::ScratchDir;

}  // namespace worker::testing
