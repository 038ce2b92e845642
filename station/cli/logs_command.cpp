// `hollowstave logs pack`: one day's log folder packed into a .tar.gz by
// Crateling, called through libCrateling.so's exported entry points.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/crateling.h"
#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/file_system.h"
#include "station/common/library_loader.h"
#include "station/common/station_files.h"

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

// Crateling's two entry points, valid while `library` lives.
struct Crateling {
  std::unique_ptr<SharedLibrary> library;
  decltype(&CreateTarFile) create_tar;
  decltype(&GzipFile) gzip;
};

StatusOr<Crateling> LoadCrateling() {
  auto library = SharedLibrary::Load("libCrateling.so");
  if (!library.ok()) return library.status();
  const auto create_tar = (*library)->Function<decltype(&CreateTarFile)>("CreateTarFile");
  if (!create_tar.ok()) return create_tar.status();
  const auto gzip = (*library)->Function<decltype(&GzipFile)>("GzipFile");
  if (!gzip.ok()) return gzip.status();
  return Crateling{std::move(*library), *create_tar, *gzip};
}

// The day's files, in name order; the archive stores base names, so only
// the files directly in the folder are packed.
StatusOr<std::vector<std::string>> DayFiles(FileSystem& fs, const std::string& day_dir) {
  StatusOr<std::vector<std::string>> names = fs.ListDirectory(day_dir);
  if (!names.ok()) return names;
  std::vector<std::string> files;
  for (const std::string& name : *names) {
    if (fs.KindOf(day_dir + "/" + name, Links::kFollow) != PathKind::kFile) continue;
    if (name.find('*') != std::string::npos) {
      std::fprintf(stderr, "hollowstave logs: skipping '%s': '*' separates the file list\n",
                   name.c_str());
      continue;
    }
    files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Packs `list` (Crateling's '*'-separated file list) into `out`, through a
// tar in a private folder beside `out`, so the gzip step reads and writes
// one disk.
Status Pack(FileSystem& fs, const Crateling& crateling, const std::string& list,
            const std::string& out) {
  const size_t slash = out.rfind('/');
  const std::string out_dir = slash == std::string::npos ? std::string(".") : out.substr(0, slash);
  const StatusOr<std::string> scratch = fs.MakeTempDirectory(out_dir, ".hollowstave-logs-");
  if (!scratch.ok()) return scratch.status();
  const std::string tar_path = *scratch + "/day.tar";
  Status status;
  if (const int code = crateling.create_tar(list.c_str(), tar_path.c_str()); code != 0) {
    status =
        Status::Error("CreateTarFile returned " + std::to_string(code) + ": " + TarMeaning(code));
  } else if (const int gz = crateling.gzip(tar_path.c_str(), out.c_str()); gz != 0) {
    status = Status::Error("GzipFile returned " + std::to_string(gz) + ": " + GzipMeaning(gz));
  }
  // Left behind, the scratch folder costs only room: said, not a failure.
  if (Status removed = fs.RemoveAll(*scratch); !removed) {
    std::fprintf(stderr, "hollowstave logs: warning: %s\n", removed.message().c_str());
  }
  return status;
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
  FileSystem& fs = FileSystem::Default();
  const std::string day_dir = positional[1] + "/" + kLogFolder + "/" + day;
  const std::string& out = positional[2];
  if (fs.KindOf(day_dir, Links::kFollow) != PathKind::kDirectory) {
    return Fail("no log folder for " + day + " (" + day_dir + ")");
  }
  const StatusOr<std::vector<std::string>> files = DayFiles(fs, day_dir);
  if (!files.ok()) return Fail(files.status().message());
  if (files->empty()) return Fail("the log folder " + day_dir + " holds no files");
  std::string list;
  for (const std::string& name : *files) list += day_dir + "/" + name + "*";

  const StatusOr<Crateling> crateling = LoadCrateling();
  if (!crateling.ok()) return Fail(crateling.status().message());
  if (Status packed = Pack(fs, *crateling, list, out); !packed) return Fail(packed.message());
  std::printf("packed %zu files of %s into %s\n", files->size(), day_dir.c_str(), out.c_str());
  return kExitOk;
}

}  // namespace station
