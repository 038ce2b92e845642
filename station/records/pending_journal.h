// The journal of runs waiting for the station's file: DIR/records.pending,
// one line per run (a JSON object: the run's key, its run columns and its
// packages; texts keep every byte, each byte as the code point of its
// value). A line is appended in one write and synced before the station
// says the run waits, so the run outlives a kill of the station and a power
// cut; the next station writes it. The journal is removed once every run in
// it is in the file. Its file work goes through the station's FileSystem.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/status.h"
#include "station/records/run_record.h"

namespace station {

// One run as a journal line (no line feed), and back: nullopt for a line
// that is not a whole run (cut short by a kill while it was appended).
std::string JournalLine(const RunRecord& run);
std::optional<RunRecord> RunOfJournalLine(const std::string& line);

class PendingJournal {
 public:
  // `fs` is borrowed.
  PendingJournal(FileSystem& fs, const std::string& dir);

  // The runs in the journal, in the order they were appended; none when
  // there is no journal. Lines that are not whole runs are appended to
  // DIR/records.pending.unreadable, for a person to look at, and counted in
  // `unreadable`. An error when the journal cannot be read, or its
  // unreadable lines cannot be kept.
  StatusOr<std::vector<RunRecord>> Read(int* unreadable);

  // Appends `run` and syncs it to disk; nothing of it stays in the journal
  // when that fails ("cannot append to PATH: No space left on device").
  Status Append(const RunRecord& run);

  // Removes the journal: every run in it is in the station's file.
  Status Clear();

  const std::string& path() const { return path_; }

 private:
  FileSystem& fs_;
  const std::string dir_;
  const std::string path_;
};

}  // namespace station
