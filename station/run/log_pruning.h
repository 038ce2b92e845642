// Keeping DIR/log/runs and the workers' day logs in DIR/log to
// log_keep_days: the day folders whose day (UTC) ended more than that many
// days ago are removed by the running station,
// from its loop's timer. A day's folder may hold many thousands of logs, so
// each call removes a bounded number of files and the loop never waits on
// a huge folder; the folder a running worker writes into is never touched.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "station/common/file_system.h"
#include "station/common/status.h"

namespace station {

class LogPruner {
 public:
  // Files removed per Step at most.
  static constexpr int kBudget = 256;

  // keep_days 0: nothing is ever removed.
  LogPruner(FileSystem& fs, std::string dir, int keep_days);

  // Looks for old day folders when due (at the first call, then once a day
  // after the last look) and removes at most kBudget files of them. `busy`:
  // the folders, relative to DIR ("log/runs/<day>"), that running workers
  // write into; they are passed over until the next look. A folder that
  // cannot be removed is left until the next look; the error is returned
  // once.
  Status Step(int64_t now_ms, const std::set<std::string>& busy);

 private:
  void Look(int64_t now_ms);

  FileSystem& fs_;
  const std::string dir_;
  const int keep_days_;
  int64_t next_look_ms_ = INT64_MIN;
  std::deque<std::string> old_;  // relative to DIR, oldest first
};

}  // namespace station
