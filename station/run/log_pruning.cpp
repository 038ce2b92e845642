#include "station/run/log_pruning.h"

#include <algorithm>
#include <utility>

#include "station/common/station_files.h"
#include "station/run/run_log.h"

namespace station {
namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000LL;

bool IsDayName(const std::string& name) {
  return name.size() == 8 && std::all_of(name.begin(), name.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LogPruner::LogPruner(FileSystem& fs, std::string dir, int keep_days)
    : fs_(fs), dir_(std::move(dir)), keep_days_(keep_days) {}

void LogPruner::Look(int64_t now_ms) {
  next_look_ms_ = now_ms + kDayMs;
  old_.clear();
  // A day is old once it ended more than keep_days ago: its name sorts
  // before the day that began keep_days before today's.
  const std::string first_kept = RunLogDay(now_ms - keep_days_ * kDayMs);
  // The station's run logs, and the workers' own day logs beside them
  // (log/<day>/android_firm.txt, named by the local day: at most a day
  // apart, never today's).
  for (const char* folder : {kRunLogFolder, kLogFolder}) {
    auto names = fs_.ListDirectory(dir_ + "/" + folder);
    if (!names.ok()) continue;  // no run yet
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (IsDayName(name) && name < first_kept) old_.push_back(std::string(folder) + "/" + name);
    }
  }
}

Status LogPruner::Step(int64_t now_ms, const std::set<std::string>& busy) {
  if (keep_days_ <= 0) return Status::Ok();
  if (now_ms >= next_look_ms_) Look(now_ms);
  while (!old_.empty() && busy.count(old_.front()) > 0) old_.pop_front();
  if (old_.empty()) return Status::Ok();
  auto gone = fs_.RemoveSome(dir_ + "/" + old_.front(), kBudget);
  if (!gone.ok() || *gone) old_.pop_front();
  return gone.ok() ? Status::Ok() : gone.status();
}

}  // namespace station
