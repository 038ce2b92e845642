// A run's log and result file: DIR/log/runs/<YYYYMMDD>/<HHMMSS>_port<N>_
// <station pid>-<sequence>.txt (UTC) for everything the worker prints, its
// argument first and the recorded result last, and the result file the
// worker writes beside it. The files go through the station's FileSystem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"
#include "station/common/file_system.h"
#include "station/common/status.h"

namespace station {

struct RunLogNames {
  std::string folder;       // relative to DIR: "log/runs/<day>"
  std::string log_path;     // relative to DIR, as the record keeps it
  std::string result_path;  // absolute, as the worker is given it
};

RunLogNames NameRunLog(const std::string& dir, int64_t started_ms, int port, int station_pid,
                       int sequence);

// Makes the folders of `names` (those there are kept) and opens the log for
// appending. An error naming the path that failed and why.
StatusOr<std::unique_ptr<platform::ExclusiveFile>> OpenRunLog(FileSystem& fs,
                                                              const std::string& dir,
                                                              const RunLogNames& names);

}  // namespace station
