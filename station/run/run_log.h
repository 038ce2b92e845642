// A run's log and result file: DIR/log/runs/<YYYYMMDD>/<HHMMSS>_port<N>_
// <station pid>-<sequence>.txt (UTC) for everything the worker prints, its
// argument first and the recorded result last, and the result file the
// worker writes beside it. When DIR cannot keep them (a day's folder made
// by another user, a read-only disk), both go to the same names below a
// folder the station owns, so that the worker's result still reaches the
// record. The files go through the station's FileSystem.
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
  // Relative to DIR, as the record keeps it; absolute once moved elsewhere.
  std::string log_path;
  std::string result_path;  // absolute, as the worker is given it
};

// "YYYYMMDD": the UTC day `ms` falls in, which names its run logs' folder.
std::string RunLogDay(int64_t ms);

RunLogNames NameRunLog(const std::string& dir, int64_t started_ms, int port, int station_pid,
                       int sequence);

struct RunLog {
  std::unique_ptr<platform::ExclusiveFile> file;  // null: no log is kept
  // Ok when the log is in DIR; else why it is elsewhere, or not kept.
  Status warning;
};

// Makes the folders of `names` (those there are kept) in DIR and opens the
// log for appending. When DIR cannot keep it, does the same in `elsewhere`
// (a folder the station owns) and moves `names` there, the result file
// with the log. When neither can, `names` stay in DIR and no log is kept;
// the run goes ahead without one.
RunLog OpenRunLog(FileSystem& fs, const std::string& dir, const std::string& elsewhere,
                  RunLogNames* names);

}  // namespace station
