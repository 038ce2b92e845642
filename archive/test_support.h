// Helpers for the archive tests: a scratch directory, whole-file reads and
// writes, deterministic content, and running the real command-line tools.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "archive/file_io.h"
#include "platform/testing/scratch_dir.h"

namespace crateling::testing {

using platform::testing::ScratchDir;

using platform::testing::ReadFile;
using platform::testing::WriteFile;

inline std::string RandomBytes(size_t size, uint32_t seed = 1750) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng() & 0xFF);
  return data;
}

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `command` through the shell; its exit status, and its standard
// output in `output` when given.
inline int RunTool(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Memory that fails its `fail_at`-th allocation (1-based) and every one
// after it; 0 never fails.
class FailingMemory : public Memory {
 public:
  explicit FailingMemory(int fail_at) : fail_at_(fail_at) {}
  void* Allocate(size_t size) override {
    ++count_;
    if (fail_at_ != 0 && count_ >= fail_at_) return nullptr;
    return Memory::Default().Allocate(size);
  }
  void Release(void* block) override { Memory::Default().Release(block); }
  int count() const { return count_; }

 private:
  int fail_at_;
  int count_ = 0;
};

}  // namespace crateling::testing
