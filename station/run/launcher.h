// Launcher: starts one worker for one terminal with the command line a
// station gives it, in the station directory, in a process group of its own
// (so a Ctrl-C at the station's terminal reaches the station only).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "station/common/station_files.h"

namespace station {


// What the station directory holds: mode 1 when unzip/0 has a package; the
// count of numbered packages unzip/1, unzip/2, ... without a gap.
struct PackageSet {
  int mode = 0;
  int count = 0;
};
PackageSet CountPackages(const std::string& dir);

// "@<interface path>,<mode>,<count>,<port>".
std::string WorkerArgument(const std::string& interface_path, const PackageSet& packages, int port);

struct Launched {
  pid_t pid = -1;
  int output_fd = -1;  // the worker's standard output and error, non-blocking
};

// Starts DIR/Hollowstave_2 with `argument`; HOLLOWSTAVE_RESULT_FILE is set
// to `result_path`. Nullopt with a reason when it cannot start.
std::optional<Launched> LaunchWorker(const std::string& dir, const std::string& argument,
                                     const std::string& result_path, std::string* error);

// Takes a shared lock on DIR/packages.lock for a worker's lifetime: package
// changes take it exclusively. -1 when a change is in progress (or the lock
// file cannot be opened; `error` then says why).
int TakePackageLock(const std::string& dir, std::string* error);

}  // namespace station
