// The seam between the system and the operating system: profiles (INI files
// with the Windows profile semantics), the raw command line, the station
// window, the debug output, local time, sleep, exclusive file opens and the
// mapping of the system's backslash paths. Env::Default() is the real one;
// tests derive from EnvWrapper and override only the call they need.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A station's window: the receiving end of the worker's notifications.
// Implementations never throw; results of a post are not reported, exactly
// as a posted window message is fire-and-forget.
class StationWindow {
 public:
  virtual ~StationWindow() = default;

  // Queues one message without blocking. A message that cannot be queued
  // (no station any more, its queue full) is lost.
  virtual void Post(uint32_t message, int64_t wparam, int64_t lparam) = 0;

  // Delivers a WM_COPYDATA text whole and waits for the station's answer,
  // at most a bounded time. Returns the station's result, or 0 when it did
  // not answer in time or is gone.
  virtual int64_t SendCopyData(int64_t wparam, uint64_t dw_data,
                               const void* data, uint32_t cb_data) = 0;
};

// A window handle as the rest of the system passes it around: borrowed,
// null when no station window was found.
using WindowHandle = StationWindow*;

// PostMessageA / SendMessageA(WM_COPYDATA) on a handle that may be null; a
// null handle reaches nobody (posts are lost, the send returns 0).
void PostMessage(WindowHandle window, uint32_t message, int64_t wparam,
                 int64_t lparam);
int64_t SendCopyData(WindowHandle window, int64_t wparam, uint64_t dw_data,
                     const void* data, uint32_t cb_data);

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// An open file held under an exclusive advisory lock, released on
// destruction. Writers that share a file between workers (the run log,
// boot.txt) go through this so that their lines never interleave.
class ExclusiveFile {
 public:
  virtual ~ExclusiveFile() = default;
  // Writes `data` at the end of the file (append mode) or at the current
  // position (replace mode) in one write, whole or not at all: after a
  // short write (a full file system) the file is cut back to where it was.
  // False when `data` is not in the file, with errno telling why (ENOSPC
  // for a short write).
  virtual bool Write(std::string_view data) = 0;
  // True when the file is empty or ends with a line feed, so that text
  // written at its end starts a line of its own.
  virtual bool AtLineStart() { return true; }
};

enum class OpenMode {
  kAppend,   // create when missing, keep the content, write at the end
  kReplace,  // create when missing, drop the content once the lock is held
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide real environment. Never null; never destroyed.
  static Env* Default();

  // --- Profiles (GetPrivateProfileStringA / GetPrivateProfileIntA) ---
  // Section and key names match without regard to case, the first match
  // wins, blanks around names and values are trimmed and matching quotes
  // around a value are dropped. A missing file, section or key gives
  // `default_value`. The result is cut to `buffer_size` - 1 characters, as
  // the Windows call cuts it to its buffer. Each file is parsed once and
  // then served from memory.
  virtual std::string GetProfileString(const std::string& path,
                                       std::string_view section,
                                       std::string_view key,
                                       std::string_view default_value,
                                       size_t buffer_size = 256) = 0;
  // The value read as a decimal number (leading blanks and a sign allowed,
  // reading stops at the first non-digit, no digits gives 0). A missing or
  // empty value gives `default_value`.
  virtual int GetProfileInt(const std::string& path, std::string_view section,
                            std::string_view key, int default_value) = 0;

  // WritePrivateProfileStringA: creates the file and the section when
  // missing, updates the key in place or appends it to its section. Lines
  // end in CR LF. A file that is created gets `create_permissions`. The
  // file is replaced whole and atomically. False when it could not be
  // written.
  virtual bool WriteProfileString(const std::string& path,
                                  std::string_view section,
                                  std::string_view key, std::string_view value,
                                  unsigned create_permissions = 0644) = 0;

  // --- Process ---
  // The raw command line as a Windows launcher passes it: the absolute path
  // of the program in double quotes, a blank, the arguments joined by
  // blanks (no blank when there are no arguments).
  virtual std::string CommandLine() = 0;
  virtual int ProcessId() = 0;

  // OutputDebugStringA: the text as it stands, no line end added.
  virtual void OutputDebugString(const std::string& text) = 0;

  virtual LocalTime GetLocalTime() = 0;
  virtual void Sleep(unsigned milliseconds) = 0;

  // --- Station window ---
  // The station published under `caption`, or null when none listens.
  virtual std::unique_ptr<StationWindow> FindStationWindow(
      const std::string& caption) = 0;

  // --- Files (paths in the system's form; mapped here) ---
  // Opens `path` for writing under an exclusive lock, waiting for another
  // holder at most `wait_ms` milliseconds. Null when the file cannot be
  // opened (errno tells why; EISDIR or EINVAL for what is not a regular
  // file) or the lock not taken in time (errno EWOULDBLOCK).
  virtual std::unique_ptr<ExclusiveFile> OpenExclusive(const std::string& path,
                                                       OpenMode mode,
                                                       unsigned wait_ms) = 0;
  // True when anything (file, directory, ...) exists at `path`.
  virtual bool PathExists(const std::string& path) = 0;
  // Creates one directory level; false when it could not be created, with
  // errno telling why.
  virtual bool CreateDirectory(const std::string& path) = 0;
};

// A new, independent POSIX environment with its own profile cache, for
// benchmarks and tests that must parse files afresh.
std::unique_ptr<Env> NewPosixEnv();

// Forwards every call to another Env, so a test fake overrides one call.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::string GetProfileString(const std::string& path,
                               std::string_view section, std::string_view key,
                               std::string_view default_value,
                               size_t buffer_size) override {
    return target_->GetProfileString(path, section, key, default_value,
                                     buffer_size);
  }
  int GetProfileInt(const std::string& path, std::string_view section,
                    std::string_view key, int default_value) override {
    return target_->GetProfileInt(path, section, key, default_value);
  }
  bool WriteProfileString(const std::string& path, std::string_view section,
                          std::string_view key, std::string_view value,
                          unsigned create_permissions) override {
    return target_->WriteProfileString(path, section, key, value,
                                       create_permissions);
  }
  std::string CommandLine() override { return target_->CommandLine(); }
  int ProcessId() override { return target_->ProcessId(); }
  void OutputDebugString(const std::string& text) override {
    target_->OutputDebugString(text);
  }
  LocalTime GetLocalTime() override { return target_->GetLocalTime(); }
  void Sleep(unsigned milliseconds) override { target_->Sleep(milliseconds); }
  std::unique_ptr<StationWindow> FindStationWindow(
      const std::string& caption) override {
    return target_->FindStationWindow(caption);
  }
  std::unique_ptr<ExclusiveFile> OpenExclusive(const std::string& path,
                                               OpenMode mode,
                                               unsigned wait_ms) override {
    return target_->OpenExclusive(path, mode, wait_ms);
  }
  bool PathExists(const std::string& path) override {
    return target_->PathExists(path);
  }
  bool CreateDirectory(const std::string& path) override {
    return target_->CreateDirectory(path);
  }

 private:
  Env* target_;
};

// The system's path text turned into a POSIX path: every backslash becomes a
// slash, so package files written on Windows open unchanged.
std::string MapPath(std::string_view system_path);

// The index of the last path separator ("\" or "/") in `path`, or npos.
size_t LastSeparator(std::string_view path);

}  // namespace platform
