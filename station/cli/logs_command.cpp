// `hollowstave logs pack`: one day's log folder and run logs packed into a
// .tar.gz by Crateling, called through libCrateling.so's exported entry
// points.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/crateling.h"
#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/file_system.h"
#include "station/common/library_loader.h"
#include "station/common/station_files.h"
#include "station/common/status.h"

namespace station {
namespace {

// Collects the files of one day from two folders, the day's logs and its run logs, into one list,
// then has libCrateling.so write a tar of it and gzip that into the output file. Either folder may
// be missing, but not both, and a list without files is refused. The tar lives in a temporary
// folder next to the output, which is removed again whether or not the packing succeeded.
constexpr const char* kUsage =
    "usage: hollowstave logs pack DIR --day YYYYMMDD OUT.tar.gz\n"
    "\n"
    "Packs one day's logs into OUT.tar.gz with libCrateling.so: the files of\n"
    "DIR/log/YYYYMMDD under their own names and the run logs of\n"
    "DIR/log/runs/YYYYMMDD under runs/, readable by whoever extracts them.\n"
    "OUT appears whole or not at all.\n"
    "\n"
    "exit codes: 0 packed, 1 failed (no such day, a library error), 2 bad arguments\n";

// The folder the run logs take inside the archive.
constexpr const char* kRunsInArchive = "runs/";

// The length comes first, so the substr calls below stay inside the string. Month and day are only
// held to their ranges: "20241301" fails, while "20240231" passes here and simply finds no folder.
// As only digits pass, the day cannot bring a slash or ".." into the paths built from it.
bool IsDay(const std::string& day) {
  if (day.size() != 8 || !std::all_of(day.begin(), day.end(), ::isdigit)) return false;
  const int month = std::atoi(day.substr(4, 2).c_str());
  const int mday = std::atoi(day.substr(6, 2).c_str());
  return month >= 1 && month <= 12 && mday >= 1 && mday <= 31;
}

// Words for the results of CreateTarArchive. GzipFile numbers its errors differently, -3 being a
// vanished file here and lack of memory there, so the two tables must not be merged or swapped.
const char* TarMeaning(int code) {
  switch (code) {
    case -3: return "a log file vanished";
    case -4: return "the archive cannot be written, or a log file cannot be read";
    case -6: return "a log file is larger than 8 GiB";
    case -7: return "a file named 'runs' in the day's folder would hide the run logs' folder";
    default: return "unexpected result";
  }
}

// Words for the results of GzipFile, whose input is the temporary tar that WriteTar made.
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

// One file of the pack: where it is, and its name inside the archive.
struct PackFile {
  std::string path;
  std::string name;
};

// `exists` tells a folder that is missing from one that is empty, as both leave `files` empty.
// LogsCommand gives each case its own message.
struct LogFolder {
  bool exists = false;
  std::vector<PackFile> files;
};

// The regular files directly in `folder`, in name order, each named
// `prefix` + its own name inside the archive.
StatusOr<LogFolder> ReadLogFolder(FileSystem& fs, const std::string& folder,
                                  const std::string& prefix) {
  LogFolder result;
  // A missing folder is no error: the result comes back good, with `exists` false. Only a folder
  // that is there but cannot be listed fails.
  if (fs.KindOf(folder, Links::kFollow) == PathKind::kMissing) return result;
  const StatusOr<std::vector<std::string>> names = fs.ListDirectory(folder);
  if (!names.ok()) return names.status();
  result.exists = true;
  for (const std::string& name : *names) {
    const std::string path = folder + "/" + name;
    // Links are followed, so a link to a file is packed like a file. Subfolders and other kinds
    // are left out without a word.
    if (fs.KindOf(path, Links::kFollow) == PathKind::kFile) {
      result.files.push_back({path, prefix + name});
    }
  }
  // Sorted so that the archive's order does not depend on how the directory happens to be listed.
  std::sort(result.files.begin(), result.files.end(),
            [](const PackFile& a, const PackFile& b) { return a.name < b.name; });
  return result;
}

// Writes the tar of `files` to `tar_path` through the library.
Status WriteTar(const SharedLibrary& library, const std::vector<PackFile>& files,
                const std::string& tar_path) {
  // decltype takes just the function's type from the header; the function itself is found by name
  // when the command runs.
  const auto create = library.Function<decltype(&CreateTarArchive)>("CreateTarArchive");
  if (!create.ok()) return create.status();
  std::vector<CratelingMember> members;
  // The members hold bare pointers into the strings of `files`, so that list must stay alive and
  // unchanged until the call below returns.
  for (const PackFile& f : files) members.push_back({f.path.c_str(), f.name.c_str()});
  const int code = (*create)(members.data(), members.size(), tar_path.c_str());
  if (code == 0) return Status::Ok();
  return Status::Error("CreateTarArchive returned " + std::to_string(code) + ": " +
                       TarMeaning(code));
}

// Gzips `tar_path` into `out` through the library.
Status WriteGzip(const SharedLibrary& library, const std::string& tar_path,
                 const std::string& out) {
  const auto gzip = library.Function<decltype(&GzipFile)>("GzipFile");
  if (!gzip.ok()) return gzip.status();
  const int code = (*gzip)(tar_path.c_str(), out.c_str());
  if (code == 0) return Status::Ok();
  return Status::Error("GzipFile returned " + std::to_string(code) + ": " + GzipMeaning(code));
}

// The tar goes into a private folder beside `out`, so the gzip step reads
// and writes one disk.
Status Pack(FileSystem& fs, const std::vector<PackFile>& files, const std::string& out) {
  // Loaded before anything is made on disk, so a missing library leaves no folder behind.
  const auto library = SharedLibrary::Load("libCrateling.so");
  if (!library.ok()) return library.status();
  // "backup/day.tar.gz" gives "backup"; a name without a slash gives ".", the current directory.
  const size_t slash = out.rfind('/');
  const std::string out_dir =
      slash == std::string::npos ? std::string(".") : out.substr(0, slash);
  const StatusOr<std::string> scratch = fs.MakeTempDirectory(out_dir, ".hollowstave-logs-");
  if (!scratch.ok()) return scratch.status();
  const std::string tar_path = *scratch + "/day.tar";
  Status status = WriteTar(**library, files, tar_path);
  // Runs only on a finished tar. A failure is kept in `status` and not returned at once, so that
  // the removal below is reached in either case.
  if (status.ok()) status = WriteGzip(**library, tar_path, out);
  // Left behind, the folder costs only room: said, not made the pack's failure.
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
      // Everything but --day with its value lands here, unknown options too. A --day in last place
      // does as well: `pack DIR OUT --day` makes four words and no day, and is refused below.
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
  // Both folders are named after the same day, one for the day's logs and one for the run logs.
  const std::string day_dir = positional[1] + "/" + kLogFolder + "/" + day;
  const std::string runs_dir = positional[1] + "/" + kRunLogFolder + "/" + day;
  const std::string& out = positional[2];

  // An empty prefix keeps the day's files at the top of the archive, while the run logs go below
  // "runs/", so equal names in the two folders do not collide.
  auto day_logs = ReadLogFolder(fs, day_dir, "");
  if (!day_logs.ok()) return Fail(day_logs.status().message());
  auto run_logs = ReadLogFolder(fs, runs_dir, kRunsInArchive);
  if (!run_logs.ok()) return Fail(run_logs.status().message());
  // One of the two is enough: a day with only run logs is still packed.
  if (!day_logs->exists && !run_logs->exists) {
    return Fail("no log folder for " + day + " (neither " + day_dir + " nor " + runs_dir + ")");
  }
  // The day's files come first and the run logs after them, each group in its own name order.
  std::vector<PackFile> files = day_logs->files;
  files.insert(files.end(), run_logs->files.begin(), run_logs->files.end());
  if (files.empty()) return Fail("the log folders of " + day + " hold no files");

  if (Status packed = Pack(fs, files, out); !packed.ok()) return Fail(packed.message());
  // Counts the two groups apart, so a folder that gave nothing shows up as 0.
  std::printf("packed %zu files of %s and %zu run logs of %s into %s\n", day_logs->files.size(),
              day_dir.c_str(), run_logs->files.size(), runs_dir.c_str(), out.c_str());
  return kExitOk;
}

}  // namespace station
