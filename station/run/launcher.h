// Launcher: starts one worker for one terminal with the command line a
// station gives it, in the station directory, in a process group of its own
// (so a Ctrl-C at the station's terminal reaches the station only).
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

#include "station/common/station_files.h"
#include "station/packages/packages.h"

namespace station {

// "@<interface path>,<mode>,<count>,<port>".
std::string WorkerArgument(const std::string& interface_path, const PackageSet& packages, int port);

struct Launched {
  pid_t pid = -1;
  int output_fd = -1;  // the worker's standard output and error, non-blocking
};

// Starts DIR/Hollowstave_2 with `argument`; HOLLOWSTAVE_RESULT_FILE is set
// to `result_path`. The worker gets standard input from /dev/null, its
// output pipe, and of the station's other descriptors only `inherited`
// (at their own numbers): whatever else the station holds, close-on-exec
// or not, is closed in the worker. The worker ignores SIGPIPE and SIGHUP.
// Nullopt with a reason when it cannot start.
std::optional<Launched> LaunchWorker(const std::string& dir, const std::string& argument,
                                     const std::string& result_path, std::string* error,
                                     std::span<const int> inherited = {},
                                     bool require_signed = false);

}  // namespace station
