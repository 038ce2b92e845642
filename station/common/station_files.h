// The names of the files and folders of a station directory, in one place:
// every room that opens one of them takes its name from here.
#pragma once

namespace station {

inline constexpr const char* kWorkerName = "Hollowstave_2";
inline constexpr const char* kStationSettingsFile = "para.ini";  // the worker's settings
inline constexpr const char* kSettingsFile = "station.ini";      // the station's own
inline constexpr const char* kPackageLockName = "packages.lock";
// The running station's process id, beside the lock on the directory.
inline constexpr const char* kStationPidFile = "station.pid";
inline constexpr const char* kRecordsFile = "records.sqlite";
inline constexpr const char* kLogFolder = "log";
inline constexpr const char* kRunLogFolder = "log/runs";
inline constexpr const char* kPackageFolder = "unzip";
// One lock file per port, held by the port's worker (ports/<N>.lock).
inline constexpr const char* kPortLockFolder = "ports";

}  // namespace station
