// Test helpers for the worker: a scratch station directory on disk and an
// Env that records the debug output and the time instead of using the
// system's.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"

namespace worker::testing {

class RecordingEnv : public platform::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(platform::Env::Default()) {}

  void OutputDebugString(const std::string& text) override { debug.push_back(text); }
  platform::LocalTime GetLocalTime() override { return now; }
  void Sleep(unsigned milliseconds) override { slept_ms += milliseconds; }
  int ProcessId() override { return 4242; }
  std::unique_ptr<platform::StationWindow> FindStationWindow(const std::string& caption) override {
    looked_up.push_back(caption);
    return nullptr;
  }

  std::vector<std::string> debug;
  std::vector<std::string> looked_up;
  platform::LocalTime now{2026, 12, 15, 9, 5, 7, 0};
  unsigned slept_ms = 0;
};

// A temporary directory that is removed with the object. Paths handed out
// end with a slash, like a worker's base directory.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/hs_worker_test_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = std::string(tmpl) + "/";
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to `relative` (slashes), creating the folders on the way.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path full = path_ + relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full.string();
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(path_ + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(path_ + relative);
  }

 private:
  std::string path_;
};

}  // namespace worker::testing
