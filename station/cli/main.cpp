// hollowstave: the station program. Dispatches to one subcommand.
#include <cstdio>
#include <cstring>

#include "station/cli/commands.h"

namespace {

// One row of the command table. The name is compared whole with argv[1], run gets the words after
// it, and what run returns becomes the exit code of the process.
struct Subcommand {
  const char* name;
  int (*run)(const station::Args&);
  const char* summary;
};

// PrintUsage and main both walk this table, so a row added here is listed and reachable at once,
// in the order shown. The usage pads names to nine characters and does not cut longer ones, which
// would shift their summary.
constexpr Subcommand kSubcommands[] = {
    {"init", station::InitCommand, "lay out a station directory"},
    {"package", station::PackageCommand, "add, list, remove or sign firmware packages"},
    {"key", station::KeyCommand, "make a key pair for signing packages"},
    {"run", station::RunCommand, "run the station: detect terminals, flash them, record every unit"},
    {"ports", station::PortsCommand, "list the port map, or forget a terminal's port"},
    {"status", station::StatusCommand, "ask the station running in a directory what it does"},
    {"label", station::LabelCommand, "bind a scanned label to the unit on a running station's port"},
    {"records", station::RecordsCommand, "show the recorded units"},
    {"yield", station::YieldCommand, "first-pass yield and failures"},
    {"line", station::LineCommand, "publish packages to a whole line, and see its stations"},
    {"params", station::ParamsCommand, "convert a terminal parameter file to INI"},
    {"logs", station::LogsCommand, "pack a day's logs into a .tar.gz"},
    {"doctor", station::DoctorCommand, "check what a run needs and say how to fix what is wrong"},
};

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: hollowstave COMMAND [ARGS...]   (COMMAND --help for its own)\n\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-9s %s\n", s.name, s.summary);
  std::fprintf(out, "\n  -V, --version  print the version\n");
  std::fprintf(out, "\nexit codes: 0 success, 1 failure, 2 bad arguments\n");
}

}  // namespace

int main(int argc, char** argv) {
  // This test has to come first, because the comparisons below read argv[1].
  if (argc < 2) {
    PrintUsage(stderr);
    return station::kExitUsage;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage(stdout);
    return station::kExitOk;
  }
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
    std::printf("hollowstave %s\n", HS_VERSION);
    return station::kExitOk;
  }
  for (const Subcommand& s : kSubcommands) {
    // The program and command names are dropped: `hollowstave ports DIR` hands over one argument,
    // DIR, and a bare `hollowstave ports` an empty list, which the command has to handle itself.
    if (std::strcmp(argv[1], s.name) == 0) return s.run(station::Args(argv + 2, argv + argc));
  }
  // Reached when no row matched. Both the message and the usage go to stderr, so a script reading
  // stdout gets nothing from a mistyped command.
  std::fprintf(stderr, "hollowstave: unknown command '%s'\n", argv[1]);
  PrintUsage(stderr);
  return station::kExitUsage;
}
