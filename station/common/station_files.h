// The names of the files and folders of a station directory, in one place:
// every room that opens one of them takes its name from here.
#pragma once

namespace station {

inline constexpr const char* kWorkerName = "Hollowstave_2";
inline constexpr const char* kStationSettingsFile = "para.ini";  // the worker's settings
inline constexpr const char* kSettingsFile = "station.ini";      // the station's own
inline constexpr const char* kPackageLockName = "packages.lock";
inline constexpr const char* kRecordsFile = "records.sqlite";
// Runs waiting for records.sqlite, and journal lines that were not whole runs.
inline constexpr const char* kPendingRecordsFile = "records.pending";
inline constexpr const char* kUnreadablePendingFile = "records.pending.unreadable";
inline constexpr const char* kLogFolder = "log";
inline constexpr const char* kRunLogFolder = "log/runs";
inline constexpr const char* kPackageFolder = "unzip";

}  // namespace station
