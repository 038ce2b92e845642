// `hollowstave logs pack`: one day's log folder packed into a .tar.gz by
// Crateling, called through libCrateling.so's exported entry points.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/crateling.h"
#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/library_loader.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave logs pack DIR --day YYYYMMDD OUT.tar.gz\n"
    "\n"
    "Packs the files of the station's log folder for one day (DIR/log/YYYYMMDD)\n"
    "into OUT.tar.gz with libCrateling.so: a tar archive of the folder's files,\n"
    "gzipped. OUT appears whole or not at all.\n"
    "\n"
    "exit codes: 0 packed, 1 failed (no such day, a library error), 2 bad arguments\n";

bool IsDay(const std::string& day) {
  if (day.size() != 8 || !std::all_of(day.begin(), day.end(), ::isdigit)) return false;
  const int month = std::atoi(day.substr(4, 2).c_str());
  const int mday = std::atoi(day.substr(6, 2).c_str());
  return month >= 1 && month <= 12 && mday >= 1 && mday <= 31;
}

const char* TarMeaning(int code) {
  switch (code) {
    case -3: return "a listed file vanished";
    case -4: return "the archive cannot be written, or a log file cannot be read";
    case -5: return "a log file's path is longer than 259 characters";
    case -6: return "a log file is larger than 8 GiB";
    default: return "unexpected result";
  }
}

const char* GzipMeaning(int code) {
  switch (code) {
    case -1: return "the temporary archive vanished";
    case -2: return "the output file cannot be created or written";
    case -3: return "out of memory";
    case -4: return "the temporary archive cannot be read";
    default: return "unexpected result";
  }
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave logs: %s\n", text.c_str());
  return kExitFailure;
}

}  // namespace

int LogsCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  std::vector<std::string> positional;
  std::string day;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--day" && i + 1 < args.size()) {
      day = args[++i];
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 3 || positional[0] != "pack" || day.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (!IsDay(day)) {
    std::fprintf(stderr, "hollowstave logs: --day wants YYYYMMDD, not '%s'\n", day.c_str());
    return kExitUsage;
  }
  const std::string day_dir = positional[1] + "/log/" + day;
  const std::string& out = positional[2];

  // The day's files, in name order; the archive stores base names, so only
  // the files directly in the folder are packed.
  std::vector<std::string> files;
  DIR* dir = ::opendir(day_dir.c_str());
  if (dir == nullptr) return Fail("no log folder for " + day + " (" + day_dir + ")");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name == "." || name == ".." ||
        ::stat((day_dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (name.find('*') != std::string::npos) {
      std::fprintf(stderr, "hollowstave logs: skipping '%s': '*' separates the file list\n",
                   name.c_str());
      continue;
    }
    files.push_back(name);
  }
  ::closedir(dir);
  if (files.empty()) return Fail("the log folder " + day_dir + " holds no files");
  std::sort(files.begin(), files.end());
  std::string list;
  for (const std::string& name : files) list += day_dir + "/" + name + "*";

  std::string error;
  auto library = SharedLibrary::Load("libCrateling.so", &error);
  if (!library) return Fail(error);
  auto create_tar = library->Function<decltype(&CreateTarFile)>("CreateTarFile", &error);
  auto gzip = create_tar ? library->Function<decltype(&GzipFile)>("GzipFile", &error) : nullptr;
  if (gzip == nullptr) return Fail(error);

  // The tar goes beside OUT, so the gzip step reads and writes one disk.
  const size_t slash = out.rfind('/');
  const std::string out_dir =
      slash == std::string::npos ? std::string(".") : out.substr(0, slash);
  std::string tar_path = out_dir + "/.hollowstave-logs-XXXXXX";
  const int fd = ::mkstemp(tar_path.data());
  if (fd < 0) return Fail("cannot create a temporary file in " + out_dir);
  ::close(fd);

  int code = create_tar(list.c_str(), tar_path.c_str());
  if (code != 0) {
    ::unlink(tar_path.c_str());
    return Fail("CreateTarFile returned " + std::to_string(code) + ": " + TarMeaning(code));
  }
  code = gzip(tar_path.c_str(), out.c_str());
  ::unlink(tar_path.c_str());
  if (code != 0) {
    return Fail("GzipFile returned " + std::to_string(code) + ": " + GzipMeaning(code));
  }
  std::printf("packed %zu files of %s into %s\n", files.size(), day_dir.c_str(), out.c_str());
  return kExitOk;
}

}  // namespace station
