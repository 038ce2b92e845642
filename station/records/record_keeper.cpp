/*
 * Runs go through one queue, oldest at the front. A new run is offered to the file directly when
 * the queue is empty; otherwise it joins the back, and a retry drains from the front until a run
 * is refused. Queued runs are also appended to the journal, with a flag on each telling whether
 * its line is there. The caller passes the time in, and Load belongs before the first Keep so that
 * older runs stay ahead.
 */
#include "station/records/record_keeper.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace station {
namespace {

// 128 random bits as 32 hex digits: unique across stations and restarts
// without any state to keep.
std::string NewRunKey() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    // Zero padding keeps the length fixed: 0x1f becomes "0000001f", and the ninth char holds the
    // terminator.
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    key += part;
  }
  return key;
}

}  // namespace

std::string PendingText(const PendingRecords& pending) {
  std::string text;
  if (pending.runs > 0) {
    text = std::to_string(pending.runs) + (pending.runs == 1 ? " record" : " records") +
           " pending: " + pending.reason;
  }
  // Can stand alone: with no runs left but a journal that could not be removed, the text is just
  // "journal: ...".
  if (!pending.journal.empty()) {
    text += std::string(text.empty() ? "" : "; ") + "journal: " + pending.journal;
  }
  return text;
}

RecordKeeper::RecordKeeper(Records& records, FileSystem& fs, const std::string& dir,
                           RetryPause pause)
    : records_(records), journal_(fs, dir), pause_(pause), next_pause_(pause.first) {
  records_.NeverWait();
}

StatusOr<int> RecordKeeper::Load() {
  int unreadable = 0;
  auto runs = journal_.Read(&unreadable);
  if (!runs.ok()) return runs.status();
  // Unreadable lines alone also count, so the next retry removes the journal even when no run
  // waits.
  journal_dirty_ = unreadable > 0 || !runs->empty();
  for (RunRecord& run : *runs) waiting_.push_back({std::move(run), true});
  pending_.runs = static_cast<int64_t>(waiting_.size());
  if (!waiting_.empty()) pending_.reason = "left in " + journal_.path() + " by an earlier station";
  return unreadable;
}

bool RecordKeeper::Keep(RunRecord& run, Clock::time_point now) {
  // The key must be set before the insert and the copy into the queue, so that a replayed journal
  // line carries the same key.
  if (run.run_key.empty()) run.run_key = NewRunKey();
  // A first attempt links to itself, so that every attempt of a unit names
  // one key in both stores.
  if (run.first_run_key.empty()) run.first_run_key = run.run_key;
  if (waiting_.empty()) {
    const Status stored = records_.Insert(&run);
    if (stored.ok()) return true;
    waiting_.push_back({run, false});
    Refused(stored, now);
  } else {
    // Behind older runs: it goes with them, as soon as the loop next asks.
    waiting_.push_back({run, false});
    pending_.runs = static_cast<int64_t>(waiting_.size());
    next_attempt_ = now;
  }
  JournalWaiting();
  return false;
}

std::vector<RunRecord> RecordKeeper::Retry(Clock::time_point now) {
  if (now < next_attempt_) return {};
  return RetryNow(now);
}

std::vector<RunRecord> RecordKeeper::RetryNow(Clock::time_point now) {
  if (waiting_.empty() && !journal_dirty_) return {};
  std::vector<RunRecord> written;
  while (!waiting_.empty()) {
    RunRecord& run = waiting_.front().run;
    const Status stored = records_.Insert(&run);
    if (!stored.ok()) {
      Refused(stored, now);
      // Runs written before this refusal keep their journal lines; a replay finds their keys in
      // the file and adds nothing.
      JournalWaiting();
      return written;
    }
    written.push_back(std::move(run));
    waiting_.pop_front();
  }
  next_pause_ = pause_.first;
  pending_ = {};
  if (const Status cleared = journal_.Clear(); !cleared.ok()) {
    // Harmless (a replay stores nothing twice), but shown, and tried again.
    pending_.journal = cleared.message();
    next_attempt_ = now + pause_.most;
  } else {
    journal_dirty_ = false;
  }
  return written;
}

int64_t RecordKeeper::InMemoryOnly() const {
  return std::count_if(waiting_.begin(), waiting_.end(),
                       [](const Waiting& w) { return !w.journaled; });
}

std::vector<RunRecord> RecordKeeper::HeldInMemory() const {
  std::vector<RunRecord> runs;
  for (const Waiting& w : waiting_) {
    if (!w.journaled) runs.push_back(w.run);
  }
  return runs;
}

void RecordKeeper::Refused(const Status& why, Clock::time_point now) {
  pending_.runs = static_cast<int64_t>(waiting_.size());
  pending_.reason = why.message();
  // The current pause is used, then doubled: by default 250, 500, 1000 ms and so on, up to 8000.
  next_attempt_ = now + next_pause_;
  next_pause_ = std::min(next_pause_ * 2, pause_.most);
}

void RecordKeeper::JournalWaiting() {
  for (Waiting& w : waiting_) {
    if (w.journaled) continue;
    if (const Status appended = journal_.Append(w.run); !appended.ok()) {
      // Stopping here keeps the journal in queue order; the next call resumes at this run.
      pending_.journal = appended.message() + " (held in memory only)";
      return;
    }
    w.journaled = true;
    journal_dirty_ = true;
  }
  pending_.journal.clear();
}

}  // namespace station
