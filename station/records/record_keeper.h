// RecordKeeper: every run the station records reaches DIR/records.sqlite,
// in the order the runs ended, however long the file refuses them (another
// program holds its write lock, the disk is full). A run the file does not
// take at once waits, in memory and in the journal (pending_journal.h), and
// is tried again, first after a short pause and then after longer ones
// while the file keeps refusing. The station's loop drives it from its
// timer and never waits on the file: its connection gives up at once on a
// lock (Records::NeverWait), and nothing here sleeps.
//
// Each run gets a key before its first attempt, and the file refuses a key
// twice: a station killed after a run's commit but before its journal was
// cleared writes nothing twice when the next station replays the journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "station/common/status.h"
#include "station/records/pending_journal.h"
#include "station/records/records.h"

namespace station {

// The pause before the next attempt while the file refuses runs: doubled
// after every refused attempt, up to `most`.
struct RetryPause {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds most{8000};
};

// What waits, as the console and the dashboard show it.
struct PendingRecords {
  int64_t runs = 0;    // runs not yet in the file
  std::string reason;  // why the file refused the first of them
  // Empty while the journal holds every waiting run; else why some are
  // held in memory only (they are lost if the station is killed).
  std::string journal;

  bool operator==(const PendingRecords&) const = default;
};

// "2 records pending: DIR/records.sqlite: database is locked", and the
// journal's trouble after it; empty when nothing waits.
std::string PendingText(const PendingRecords& pending);

class RecordKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // `records` and `fs` are borrowed and must outlive the keeper; the keeper
  // sets `records` never to wait.
  RecordKeeper(Records& records, FileSystem& fs, const std::string& dir, RetryPause pause = {});

  // Takes the runs a previous station left in the journal: they wait ahead
  // of every new run, and are written by the next Retry. The number of
  // journal lines that were not whole runs (moved aside, see
  // PendingJournal::Read). An error when the journal cannot be read: the
  // station must not start and later remove it.
  StatusOr<int> Load();

  // Records `run`, giving it a key when it has none. True when it is in the
  // file now (`run.id` set). False when it waits: the file refused it, or
  // older runs wait (then it is tried at the next Retry, with them).
  bool Keep(RunRecord& run, Clock::time_point now);

  // Writes the waiting runs in order, until the file refuses one, when an
  // attempt is due (at once after Load and Keep, else after the pause);
  // once none waits, removes the journal. The runs written by this call,
  // with their ids.
  std::vector<RunRecord> Retry(Clock::time_point now);
  // The same attempt without waiting for its time: the station's last,
  // before it ends.
  std::vector<RunRecord> RetryNow(Clock::time_point now);

  const PendingRecords& Pending() const { return pending_; }
  // Waiting runs the journal does not hold: lost if the station ends now.
  int64_t InMemoryOnly() const;
  std::vector<RunRecord> HeldInMemory() const;

 private:
  struct Waiting {
    RunRecord run;
    bool journaled = false;
  };
  // Appends to the journal, in order, the waiting runs it does not hold yet.
  void JournalWaiting();
  void Refused(const Status& why, Clock::time_point now);

  Records& records_;
  PendingJournal journal_;
  const RetryPause pause_;
  std::deque<Waiting> waiting_;
  std::chrono::milliseconds next_pause_;
  Clock::time_point next_attempt_{};
  bool journal_dirty_ = false;  // the journal has lines: removed once nothing waits
  PendingRecords pending_;
};

}  // namespace station
