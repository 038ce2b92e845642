// common/: what every room of the station shares and nothing else: the
// names of a station directory's files (this header), station.ini's keys
// with their defaults and the port map (settings.h), the one result type
// (status.h), the one wall clock (clock.h), the file-system seam over the
// platform's Env (file_system.h), the line database's and the dashboard's
// address forms (db_uri.h, web_address.h), the exit codes, the lines
// printed while starting (start_lines.h), a unit label's check and the desk
// that hands labels to the station (unit_label.h), the loader of the two
// libraries and the one HTTP(S) POST (http_post.h, libcurl). It includes
// only the platform layer and libcurl; every other room may
// include it.
//
// The names of the files and folders of a station directory, in one place:
// every room that opens one of them takes its name from here.
#pragma once

namespace station {

inline constexpr const char* kWorkerName = "Hollowstave_2";
inline constexpr const char* kStationSettingsFile = "para.ini";  // the worker's settings
inline constexpr const char* kSettingsFile = "station.ini";      // the station's own
// Which ports of station.ini's [PORTS] the station assigned, and when each
// terminal was last seen (common/settings.h).
inline constexpr const char* kPortBookFile = "ports.seen";
inline constexpr const char* kPackageLockName = "packages.lock";
// The running station's process id, beside the lock on the directory.
inline constexpr const char* kStationPidFile = "station.pid";
inline constexpr const char* kRecordsFile = "records.sqlite";
// Runs waiting for records.sqlite, and journal lines that were not whole runs.
inline constexpr const char* kPendingRecordsFile = "records.pending";
inline constexpr const char* kUnreadablePendingFile = "records.pending.unreadable";
inline constexpr const char* kLogFolder = "log";
inline constexpr const char* kRunLogFolder = "log/runs";
// Below the runtime folder of the stations: the run logs of a station whose
// directory cannot keep them.
inline constexpr const char* kRunLogsElsewhere = "run-logs";
inline constexpr const char* kPackageFolder = "unzip";
// One lock file per port, held by the port's worker (ports/<N>.lock).
inline constexpr const char* kPortLockFolder = "ports";

}  // namespace station
