// `hollowstave init`: lays out a station directory: para.ini, the station's
// own settings (station.ini), log/ and unzip/, the package lock, and the
// worker linked in so that the directory is the worker's base directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "platform/profile.h"
#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/library_loader.h"
#include "station/packages/packages.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave init DIR --caption TEXT [--force]\n"
    "\n"
    "Lays out a station directory: para.ini (the caption, the run log on, an\n"
    "empty model list), station.ini (the station's settings), log/, unzip/,\n"
    "and Hollowstave_2, a link to the worker beside this program, so that DIR\n"
    "is the worker's base directory. TEXT is the station's caption (1 to 255\n"
    "bytes, no control characters); workers find the station by it.\n"
    "\n"
    "  --force  DIR is a station already: set the caption again, relink the\n"
    "           worker and add missing settings; packages, logs, records and\n"
    "           the other settings stay as they are\n"
    "\n"
    "exit codes: 0 done, 1 failed (DIR is a station already, no worker), 2 bad arguments\n";

// The station's settings and their defaults; [PORTS] (a port map) starts
// empty.
struct Default {
  const char* key;
  const char* value;
};
constexpr Default kStationDefaults[] = {
    {"vidpid", ""}, {"stuck_seconds", "120"}, {"kill_stuck", "0"}, {"ports", "16"}};

constexpr size_t kMaxCaption = 255;  // what the worker reads of it

int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave init: %s\n", text.c_str());
  return kExitFailure;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool MakeDirectory(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && [&] {
           struct stat st {};
           return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
         }());
}

// A profile value that reads back as `text`: the reader trims blanks and
// drops one pair of matching quotes, so such a text is quoted.
std::string ProfileValue(const std::string& text) {
  const bool blank_edge = text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                          text.back() == '\t';
  const bool quoted = text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
                      text.back() == text.front();
  return blank_edge || quoted ? "\"" + text + "\"" : text;
}

// Writes `text` to `path` whole or not at all: beside it, then renamed.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Points DIR/Hollowstave_2 at `worker`, replacing what stands there.
bool LinkWorker(const std::string& dir, const std::string& worker) {
  const std::string link = dir + "/Hollowstave_2";
  const std::string tmp = link + ".new-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(worker.c_str(), tmp.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int InitCommand(const Args& args) {
  std::string dir;
  std::string caption;
  bool have_caption = false;
  bool force = false;
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--caption" && i + 1 < args.size()) {
      caption = args[++i];
      have_caption = true;
    } else if (args[i] == "--force") {
      force = true;
    } else if (dir.empty() && !args[i].starts_with("--")) {
      dir = args[i];
    } else {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  if (dir.empty() || !have_caption) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (caption.empty() || caption.size() > kMaxCaption) {
    std::fprintf(stderr, "hollowstave init: the caption must hold 1 to %zu bytes\n", kMaxCaption);
    return kExitUsage;
  }
  for (unsigned char c : caption) {
    if (c < 0x20 || c == 0x7f) {
      std::fputs("hollowstave init: the caption holds a control character\n", stderr);
      return kExitUsage;
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  const std::string para = dir + "/para.ini";
  const std::string settings = dir + "/station.ini";
  const std::string link = dir + "/Hollowstave_2";
  if (!force && (Exists(para) || Exists(settings) || Exists(link))) {
    return Fail(dir + " is a station directory already (--force sets it up again, keeping its "
                      "packages and logs)");
  }

  const std::string bin_dir = ProgramDirectory();
  const std::string worker = bin_dir.empty() ? std::string() : bin_dir + "/Hollowstave_2";
  struct stat st {};
  if (worker.empty() || ::stat(worker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("no worker beside this program (" + worker + ")");
  }

  for (const std::string& d : {dir, dir + "/log", dir + "/unzip"}) {
    if (!MakeDirectory(d)) return Fail("cannot create " + d + ": " + std::strerror(errno));
  }

  auto env = platform::NewPosixEnv();
  const std::string caption_value = ProfileValue(caption);
  if (!env->WriteProfileString(para, "PARA", "caption", caption_value) ||
      !env->WriteProfileString(para, "PARA", "QVRTLOG", "1")) {
    return Fail("cannot write " + para);
  }
  // A model list a technician filled stays; only a missing one is started.
  constexpr const char* kUnset = "\x01unset";
  if (env->GetProfileString(para, "NewArdLogic", "count", kUnset) == kUnset &&
      !env->WriteProfileString(para, "NewArdLogic", "count", "0")) {
    return Fail("cannot write " + para);
  }

  if (!Exists(settings)) {
    std::string text;
    for (const Default& d : kStationDefaults) {
      text = platform::UpdateProfileText(text, "STATION", d.key, d.value);
    }
    text += "[PORTS]\r\n";
    if (!WriteFileAtomically(settings, text)) return Fail("cannot write " + settings);
  } else {
    for (const Default& d : kStationDefaults) {
      if (env->GetProfileString(settings, "STATION", d.key, kUnset) == kUnset &&
          !env->WriteProfileString(settings, "STATION", d.key, d.value)) {
        return Fail("cannot write " + settings);
      }
    }
  }

  std::string error;
  if (!TouchPackageLock(dir, &error)) return Fail(error);
  if (!LinkWorker(dir, worker)) {
    return Fail("cannot link the worker as " + link + ": " + std::strerror(errno));
  }

  // Read the caption back the way a worker reads it, so that a station never
  // publishes under a caption its workers do not look for.
  if (platform::NewPosixEnv()->GetProfileString(para, "PARA", "caption", "") != caption) {
    return Fail("the caption does not read back from " + para + " as given");
  }
  std::printf("station directory %s ready, caption \"%s\"\n", dir.c_str(), caption.c_str());
  std::printf("next: hollowstave package add %s FILE.zip\n", dir.c_str());
  return kExitOk;
}

}  // namespace station
