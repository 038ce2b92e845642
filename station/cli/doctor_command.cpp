// `hollowstave doctor [DIR]`: checks what a station needs to run and says
// what to do about each problem.
#include <cstdio>
#include <string>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/file_system.h"
#include "station/doctor/doctor_checks.h"

namespace station {
namespace {

// Turns the arguments into a directory, a user name and a root prefix, then runs a fixed series of
// checks that all write their findings into one DoctorReport. The udev rule is checked first
// because the rule it returns is handed on to the group and terminal checks. The report is printed
// once, after the last check, and the same report then decides the exit code.
constexpr const char* kUsage =
    "usage: hollowstave doctor [DIR] [--user NAME] [--root PATH]\n"
    "\n"
    "Checks what a station needs to run and prints one line per finding:\n"
    "\"ok: ...\", \"note: ...\" (worth knowing, not in the way of a run) or\n"
    "\"problem: ...\" followed by \"fix: ...\", what to do about it.\n"
    "\n"
    "Always: the udev rule for terminals in fastboot mode and the user in the\n"
    "group it grants, every attached fastboot terminal opening through libusb,\n"
    "the station link and device socket folders, the worker beside this program.\n"
    "With DIR, the station directory too: para.ini and its caption,\n"
    "station.ini, log/, unzip/, the worker link, permissions, each installed\n"
    "package's description (the checks of package add), the records database\n"
    "and, when station.ini sets web=HOST:PORT, the dashboard's address as run\n"
    "reads it: its form, web_token for an address beyond this machine, and that\n"
    "it is free.\n"
    "\n"
    "Run it as the user the station runs as (for the service:\n"
    "sudo -u hollowstave XDG_RUNTIME_DIR=/run/hollowstave-LINE hollowstave doctor\n"
    "/var/lib/hollowstave/LINE).\n"
    "\n"
    "  --user NAME  check NAME's group membership instead of this user's\n"
    "  --root PATH  look for the udev rule below PATH (an image, a chroot)\n"
    "\n"
    "exit codes: 0 no problem, 1 a problem found, 2 bad arguments\n";

}  // namespace

int DoctorCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  std::string dir;
  std::string user;
  std::string root;
  // An option in last place has no value, so it misses its own branch and, starting with "--",
  // ends at the usage error. A second directory and an empty argument end there too. The word
  // after an option is taken as it stands: `--user --root` asks about a user called "--root".
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--user" && i + 1 < args.size()) {
      user = args[++i];
    } else if (args[i] == "--root" && i + 1 < args.size()) {
      root = args[++i];
    } else if (dir.empty() && !args[i].empty() && !args[i].starts_with("--")) {
      dir = args[i];
    } else {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The loop above leaves one slash of "/" or "///"; that last one goes here, so `--root /` equals
  // giving no --root, while "/mnt/" has become "/mnt".
  if (root == "/") root.clear();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  DoctorReport report;
  const UdevRule rule = CheckUdevRule(root, &report);
  CheckUserInGroup(rule, user, &report);
  CheckFastbootDevices(rule, &report);
  CheckRuntimeFolders(&report);
  CheckInstalledWorker(&report);
  // Without DIR only the machine is checked.
  if (!dir.empty()) CheckStationDirectory(FileSystem::Default(), dir, &report);

  std::fputs(report.Format().c_str(), stdout);
  std::fflush(stdout);
  return report.HasProblems() ? kExitFailure : kExitOk;
}

}  // namespace station
