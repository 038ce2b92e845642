// The runtime folders: the device folder, where loopback devices register
// their sockets, and the station folder, where stations publish theirs.
// Both follow one rule, and only a folder of this user that no one else can
// write to is trusted with sockets. Only a program's edge (main, the
// exported entry points, the process environment) asks the environment;
// everything below takes the folder as a parameter.
#pragma once

#include <string>

namespace platform {

enum class RuntimeFolder { kDevices, kStations };

// The variable that names the folder outright: HOLLOWSTAVE_DEVICE_DIR or
// HOLLOWSTAVE_STATION_DIR.
const char* RuntimeFolderVariable(RuntimeFolder folder);

// The rule, from the variables' values (null or empty: not set): `named`;
// else `<runtime_dir>/hollowstave/<devices|stations>`; else
// `/tmp/hollowstave-<uid>/<devices|stations>`.
std::string RuntimeFolderPath(RuntimeFolder folder, const char* named, const char* runtime_dir,
                              unsigned uid);

// The rule applied to this process's environment ($XDG_RUNTIME_DIR) and
// effective user, the owner of whatever it creates.
std::string RuntimeFolderFromEnvironment(RuntimeFolder folder);

// True when `dir` is itself a directory (not a link to one) owned by this
// process's effective user and writable by neither group nor others.
bool RuntimeFolderIsOurs(const std::string& dir);

// Creates `dir` and its missing parents with mode 0700, then checks
// RuntimeFolderIsOurs. True, or false with "what: reason" in `error`.
bool PrepareRuntimeFolder(const std::string& dir, std::string* error);

}  // namespace platform
