// `hollowstave ports DIR [forget ID]`: the port map, which physical id has
// which port, and forgetting one so that its port is free for another.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/device_text.h"
#include "station/common/file_system.h"
#include "station/common/settings.h"
#include "station/common/station_files.h"
#include "station/records/run_record.h"
#include "station/run/station_lock.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave ports DIR [forget ID]\n"
    "\n"
    "Lists the port map of the station in DIR, one line per terminal's\n"
    "physical id: its port, and whether it is pinned (written into\n"
    "station.ini's [PORTS] by hand) or was assigned by the station, with when\n"
    "that terminal was last seen (UTC). When every port is in the map, a new\n"
    "terminal takes the assigned port whose terminal was seen longest ago;\n"
    "pinned ports are never given to another.\n"
    "\n"
    "  forget ID  remove ID from the map, so that its port is free; the\n"
    "             station in DIR must not run\n"
    "\n"
    "exit codes: 0 done, 1 failed (a station runs in DIR, no such ID), 2 bad arguments\n";

// Failures of the work itself, exit code 1; PortsCommand handles bad arguments with the usage text
// and exit code 2.
int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave ports: %s\n", text.c_str());
  return kExitFailure;
}

// Takes no lock, so the map can be listed while a station runs in the directory.
int List(const std::string& dir) {
  FileSystem& fs = FileSystem::Default();
  const StatusOr<Settings> settings = LoadSettings(fs, dir);
  if (!settings.ok()) return Fail(settings.status().message());
  // Pairs of port and finished text, so that sorting goes by port number first and by text where
  // ports are equal.
  std::vector<std::pair<int, std::string>> lines;
  // The settings' own port_map is passed in along with the directory, and each entry's assigned
  // flag then tells a station's assignment from a pinned one. A last-seen time is shown for
  // assigned entries only.
  for (const auto& [id, mapped] : ReadPortMap(fs, dir, settings->port_map)) {
    const std::string how =
        mapped.assigned ? "assigned, last seen " + IsoTime(mapped.last_seen_ms) : "pinned";
    // The id is text from a device, so it is escaped before it reaches the user's terminal.
    lines.emplace_back(mapped.port, EscapedDeviceText(id) + "  " + how);
  }
  std::sort(lines.begin(), lines.end());
  // The first number is the configured port count, the second the entries in the map, so the two
  // together show whether there is room for a new terminal.
  std::printf("%d ports, %zu in the map\n", settings->ports, lines.size());
  for (const auto& [port, text] : lines) std::printf("%4d  %s\n", port, text.c_str());
  return kExitOk;
}

// The order matters: check the directory, take the lock, then change the map.
int Forget(const std::string& dir, const std::string& id) {
  // Taking the lock writes beside it: only in a station directory.
  const std::string settings = dir + "/" + kSettingsFile;
  // With kNoFollow the settings file has to be a regular file itself; a symbolic link in its place
  // counts as missing.
  if (FileSystem::Default().KindOf(settings, Links::kNoFollow) != PathKind::kFile) {
    return Fail(settings + " is missing: no port map to change");
  }
  // A running station keeps its map in memory and would write it back.
  auto lock = StationLock::Take(dir);
  // The lock is held by the local variable until the function returns, so it covers the change
  // below. Keep it alive if this code is split up.
  if (!lock.ok()) return Fail(lock.status().message() + "; stop it first");
  // An id that cannot be forgotten gives the status's own message and exit code 1.
  if (Status forgot = ForgetPort(FileSystem::Default(), dir, id); !forgot) {
    return Fail(forgot.message());
  }
  std::printf("%s forgotten; its port is free\n", QuotedDeviceText(id).c_str());
  return kExitOk;
}

}  // namespace

int PortsCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  // A first word starting with "-" is refused, so a mistyped option is not taken for a directory
  // name.
  if (args.size() == 1 && !args[0].starts_with("-")) return List(args[0]);
  // `ports DIR forget ID` arrives as three words. The id itself may start with "-", since it is a
  // device's text and not an option.
  if (args.size() == 3 && args[1] == "forget" && !args[0].starts_with("-")) {
    return Forget(args[0], args[2]);
  }
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace station
