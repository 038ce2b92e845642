// `hollowstave init`: lays out a station directory (packages/station_dir.h
// does the work): para.ini, the station's own settings (station.ini), log/
// and unzip/, the package lock, and the worker linked in so that the
// directory is the worker's base directory.
#include <cstdio>
#include <string>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/file_system.h"
#include "station/common/library_loader.h"
#include "station/common/station_files.h"
#include "station/packages/station_dir.h"

namespace station {
namespace {

// Gathers the directory, the caption and the force flag in a StationLayout, adds the path of the
// worker beside the running program, and hands the whole to LayOutStationDirectory, which does the
// work on disk. Bad arguments and a bad caption are turned away before that call with exit code 2;
// whatever fails afterwards gives 1.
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
    "           worker and write station.ini if it is missing; packages,\n"
    "           logs, records and settings stay as they are\n"
    "\n"
    "exit codes: 0 done, 1 failed (DIR is a station already, no worker), 2 bad arguments\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave init: %s\n", text.c_str());
  return kExitFailure;
}

// DIR, --caption and --force into `layout`; false for arguments that do not
// fit the usage.
bool ParseArgs(const Args& args, StationLayout* layout) {
  // Kept apart from the text, so that `--caption ""` counts as given: CheckCaption then judges it
  // in InitCommand, instead of the usage being printed for a missing option.
  bool have_caption = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--caption" && i + 1 < args.size()) {
      layout->caption = args[++i];
      have_caption = true;
    } else if (args[i] == "--force") {
      layout->force = true;
    } else if (layout->dir.empty() && !args[i].starts_with("--")) {
      // Taken once: a second directory finds dir filled and is refused. Only "--" marks an option
      // here, so "-x" is a directory name.
      layout->dir = args[i];
    } else {
      return false;
    }
  }
  while (layout->dir.size() > 1 && layout->dir.back() == '/') layout->dir.pop_back();
  // Trailing slashes are gone by now ("st//" is "st"), but a lone "/" stays, since stripping it
  // would look like no directory at all.
  return !layout->dir.empty() && have_caption;
}

}  // namespace

int InitCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  StationLayout layout;
  if (!ParseArgs(args, &layout)) return Usage();
  // A caption that breaks the rules is a bad argument, hence kExitUsage with the reason alone, not
  // Fail() and not the whole usage text.
  if (Status caption = CheckCaption(layout.caption); !caption) {
    std::fprintf(stderr, "hollowstave init: %s\n", caption.message().c_str());
    return kExitUsage;
  }
  const StatusOr<std::string> bin = ProgramDirectory();
  if (!bin.ok()) return Fail("no worker beside this program: " + bin.status().message());
  // Built from the program's own directory, so the link does not depend on where the command was
  // started.
  layout.worker = *bin + "/" + kWorkerName;
  if (Status laid = LayOutStationDirectory(FileSystem::Default(), layout); !laid) {
    return Fail(laid.message());
  }
  std::printf("station directory %s ready, caption \"%s\"\n", layout.dir.c_str(),
              layout.caption.c_str());
  std::printf("next: hollowstave package add %s FILE.zip\n", layout.dir.c_str());
  return kExitOk;
}

}  // namespace station
