// The lines a station prints on standard error before (and while) it
// starts: a bad setting, a directory it cannot run, a dashboard that cannot
// listen. Under journald they carry their syslog priority as the station's
// status lines do, so that `journalctl -p err` shows why a service did not
// start.
#pragma once

#include <cstdio>
#include <string>

namespace station {

// Whether `fd` is the journal's stream: JOURNAL_STREAM ("DEVICE:INODE", set
// by systemd for a service whose output goes to the journal) names it.
bool IsJournalStream(int fd, const char* journal_stream);

enum class LinePriority { kError = 3, kWarning = 4 };

// `text` on standard error, each of its lines led by "<N>" when standard
// error is the journal's stream.
void PrintStartLine(LinePriority priority, const std::string& text);

// The same to `out`, prefixed when `journal` (for tests).
void PrintStartLine(std::FILE* out, bool journal, LinePriority priority, const std::string& text);

}  // namespace station
