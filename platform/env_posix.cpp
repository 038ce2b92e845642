// The POSIX implementation of the seam. Helpers in an anonymous namespace;
// only this file (and the station link) touch system headers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>

#include "platform/env.h"
#include "platform/fd_io.h"
#include "platform/profile.h"
#include "platform/runtime_dir.h"
#include "platform/station_link.h"

namespace platform {
namespace {

// Reads a whole file; nullopt when it cannot be opened as a regular file.
std::optional<std::string> ReadWholeFile(const std::string& posix_path) {
  struct stat st {};
  if (::stat(posix_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::ifstream in(posix_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

// Reads an INI file for the profile reader, at most kMaxProfileBytes + 1
// bytes of it; nullopt when it is missing or not a regular file. A file
// that is too large is refused before it is read, one that grows past the
// bound while it is read is refused too: `why` tells the reason then.
std::optional<std::string> ReadProfileFile(const std::string& posix_path, std::string* why) {
  // Non-blocking, so that a FIFO put where a file belongs cannot hold the
  // open; it is refused below like anything that is not a regular file.
  const int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<size_t>(st.st_size);
    if (size > kMaxProfileBytes) {
      *why = "larger than " + std::to_string(kMaxProfileBytes >> 20) + " MiB (" +
             std::to_string(size) + " bytes)";
    } else {
      text.emplace();
      text->resize(size + 1);  // one byte more shows a file that grew
      size_t got = 0;
      while (got < text->size()) {
        const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == text->size() && got <= kMaxProfileBytes) {
          text->resize(std::min(2 * got, kMaxProfileBytes + 1));
        }
      }
      text->resize(got);
      if (got > kMaxProfileBytes) {
        *why = "grew beyond " + std::to_string(kMaxProfileBytes >> 20) + " MiB while read";
        text.reset();
      }
    }
  }
  ::close(fd);
  return text;
}

bool WriteAll(int fd, std::string_view data) {
  return platform::WriteAll(fd, data.data(), data.size());
}

class PosixExclusiveFile : public ExclusiveFile {
 public:
  // Closing the descriptor drops the lock too.
  PosixExclusiveFile(int fd, bool append) : fd_(fd), append_(append) {}
  bool Write(std::string_view data) override {
    const off_t before = Position();
    if (before < 0) return false;
    ssize_t n;
    do {
      n = ::write(fd_.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(data.size())) return true;
    // A short write leaves a torn line that the next writer's text would be
    // glued to: cut it off. A short write of a regular file means its file
    // system is full (or the process's file size limit is reached).
    const int why = n < 0 ? errno : ENOSPC;
    if (n > 0 && ::ftruncate(fd_.get(), before) == 0 && !append_) ::lseek(fd_.get(), before, SEEK_SET);
    errno = why;
    return false;
  }

  bool AtLineStart() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size == 0) return true;
    char last = '\n';
    return ::pread(fd_.get(), &last, 1, st.st_size - 1) != 1 || last == '\n';
  }

 private:
  // Where the next write lands: the end in append mode (other holders wait
  // for the lock, so it cannot move), else the file position.
  off_t Position() const {
    if (!append_) return ::lseek(fd_.get(), 0, SEEK_CUR);
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
  }

  UniqueFd fd_;
  bool append_;
};

// Takes an exclusive flock within `wait_ms`, polling so the wait is bounded.
bool LockWithin(int fd, unsigned wait_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The program path as it was started, made absolute but with symbolic links
// kept: a worker linked into a station directory takes that directory as its
// base, as a program copied there would.
std::string ProgramPath(const std::string& argv0) {
  if (argv0.find('/') == std::string::npos) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    return argv0;
  }
  if (argv0.front() == '/') return argv0;
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return argv0;
  std::string rel = argv0;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  std::string dir = cwd;
  if (dir.back() != '/') dir.push_back('/');
  return dir + rel;
}

class PosixEnv : public Env {
 public:
  std::string GetProfileString(const std::string& path,
                               std::string_view section, std::string_view key,
                               std::string_view default_value,
                               size_t buffer_size) override {
    return WithValue(path, section, key, [&](std::optional<std::string_view> found) {
      return ProfileStringResult(found, default_value, buffer_size);
    });
  }

  int GetProfileInt(const std::string& path, std::string_view section,
                    std::string_view key, int default_value) override {
    return WithValue(path, section, key, [&](std::optional<std::string_view> found) {
      return ProfileIntResult(found, default_value);
    });
  }

  bool WriteProfileString(const std::string& path, std::string_view section,
                          std::string_view key, std::string_view value,
                          unsigned create_permissions) override {
    // A line break (or a NUL) would end the line early and turn the rest
    // into lines of their own: a value could add or shadow keys.
    constexpr std::string_view kLineBreaking("\r\n\0", 3);
    for (std::string_view part : {section, key, value}) {
      if (part.find_first_of(kLineBreaking) != std::string_view::npos) return false;
    }
    const std::string posix = MapPath(path);
    std::string text;
    struct stat st {};
    const bool exists = ::lstat(posix.c_str(), &st) == 0;
    mode_t mode = static_cast<mode_t>(create_permissions);
    if (exists) {
      if (!S_ISREG(st.st_mode)) return false;
      auto old = ReadWholeFile(posix);
      if (!old) return false;
      text = std::move(*old);
      mode = st.st_mode & 07777;
    }
    const std::string updated = UpdateProfileText(text, section, key, value);
    // Write beside the file and rename over it, so that a reader never sees
    // half a file and a crash leaves the old one.
    std::string tmp = posix + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, updated) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;  // a late write error shows only here
    if (!ok || ::rename(tmp.c_str(), posix.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    // The cache is keyed by the path as callers spell it; drop every
    // spelling of this file.
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = cache_.end();
    last_section_.reset();
    std::erase_if(cache_, [&](const auto& entry) { return MapPath(entry.first) == posix; });
    return true;
  }

  std::string CommandLine() override {
    std::string raw;
    if (auto cmdline = ReadWholeFile("/proc/self/cmdline")) raw = *cmdline;
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      args.emplace_back(raw.substr(start, end - start));
      start = end + 1;
    }
    std::string line =
        "\"" + ProgramPath(args.empty() ? std::string() : args[0]) + "\"";
    for (size_t i = 1; i < args.size(); ++i) {
      line += " " + args[i];
    }
    return line;
  }

  int ProcessId() override { return static_cast<int>(::getpid()); }

  void OutputDebugString(const std::string& text) override {
    ::syslog(LOG_DEBUG, "%s", text.c_str());
    const char* trace = std::getenv("HOLLOWSTAVE_TRACE_FILE");
    if (trace == nullptr || *trace == '\0') return;
    const int fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteAll(fd, text + "\n");  // one write: lines of workers never mix
    ::close(fd);
  }

  LocalTime GetLocalTime() override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    ::localtime_r(&ts.tv_sec, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
  }

  void Sleep(unsigned milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

  std::unique_ptr<StationWindow> FindStationWindow(
      const std::string& caption) override {
    // The worker's station is the one its environment names.
    return ConnectStation(RuntimeFolderFromEnvironment(RuntimeFolder::kStations), caption);
  }

  std::unique_ptr<ExclusiveFile> OpenExclusive(const std::string& path,
                                               OpenMode mode,
                                               unsigned wait_ms) override {
    const std::string posix = MapPath(path);
    // Read access too, to see how the file ends; it also keeps a FIFO at
    // the path from blocking the open.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (mode == OpenMode::kAppend) flags |= O_APPEND;
    const int fd = ::open(posix.c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    auto fail = [fd](int why) -> std::unique_ptr<ExclusiveFile> {
      ::close(fd);
      errno = why;
      return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (!LockWithin(fd, wait_ms)) return fail(EWOULDBLOCK);
    if (mode == OpenMode::kReplace && ::ftruncate(fd, 0) != 0) return fail(errno);
    return std::make_unique<PosixExclusiveFile>(fd, mode == OpenMode::kAppend);
  }

  bool PathExists(const std::string& path) override {
    struct stat st {};
    return ::stat(MapPath(path).c_str(), &st) == 0;
  }

  bool CreateDirectory(const std::string& path) override {
    return ::mkdir(MapPath(path).c_str(), 0755) == 0;
  }

 private:
  // Calls `use` with the value found (or nullopt), under the cache's lock:
  // the view is valid only until a write drops the file's profile.
  template <class Use>
  std::invoke_result_t<Use, std::optional<std::string_view>> WithValue(const std::string& path, std::string_view section, std::string_view key,
                 const Use& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A loader asks for many keys of one section, and many sections of one
    // file, in a row.
    if (last_ == cache_.end() || last_->first != path) {
      last_ = cache_.find(path);
      if (last_ == cache_.end()) last_ = cache_.emplace(path, LoadProfile(path)).first;
      last_section_.reset();
    }
    if (!last_section_ || last_section_->first != section) {
      last_section_.emplace(std::string(section), last_->second.FindSection(section));
    }
    return use(last_->second.FindView(last_section_->second, key));
  }

  // The profile of the file at `path`, empty when it is missing or refused.
  Profile LoadProfile(const std::string& path) {
    std::string why;
    std::optional<std::string> text = ReadProfileFile(MapPath(path), &why);
    if (text && StartsWithUtf16Bom(*text)) {
      why = "in UTF-16; save it as ANSI or UTF-8 text";
      text.reset();
    }
    if (!why.empty()) {
      // Said on both channels: the file reads as missing, and a technician
      // should not have to guess why its settings do not apply.
      const std::string report = "INI file '" + path + "' not read: " + why;
      OutputDebugString(std::to_string(ProcessId()) + ":" + report);
      std::fprintf(stderr, "%s\n", report.c_str());
    }
    return Profile::ParseOwned(text ? std::move(*text) : std::string());
  }

  std::mutex mutex_;
  std::map<std::string, Profile, std::less<>> cache_;  // parsed once per run
  std::map<std::string, Profile, std::less<>>::iterator last_ = cache_.end();
  std::optional<std::pair<std::string, Profile::SectionId>> last_section_;  // in *last_
};

}  // namespace

std::unique_ptr<Env> NewPosixEnv() { return std::make_unique<PosixEnv>(); }

Env* Env::Default() {
  static Env* env = new PosixEnv;  // never destroyed: usable until exit
  return env;
}

}  // namespace platform
