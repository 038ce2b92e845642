// Records: every finished run in an SQLite database in the station
// directory (WAL, schema version in user_version; see docs/station.md).
// Each run is committed on its own, so a station killed outright keeps
// every run that had ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace station {

inline constexpr const char* kRecordsFile = "records.sqlite";
inline constexpr int kRecordsSchemaVersion = 1;

struct FlashedPackage {
  int slot = 0;
  std::string group;    // the group's version text
  std::string version;  // the package's version (PACKNAME)
};

struct RunRecord {
  int64_t id = 0;  // set when stored
  int port = 0;
  std::string physical_id;
  std::string interface_path;
  std::string serial;
  std::string identity;      // product/serial/secure as the terminal told the worker
  std::string boot_version;
  std::string result;        // see the kResult* names
  std::string failure_text;  // empty unless failed
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool left_during_run = false;
  int64_t started_ms = 0;  // milliseconds since the epoch, UTC
  int64_t ended_ms = 0;
  std::string log_path;    // the worker's output, relative to DIR
  std::vector<FlashedPackage> packages;
};

inline constexpr const char* kResultDone = "done";
inline constexpr const char* kResultBootloader = "bootloader_updated";
inline constexpr const char* kResultFailed = "failed";
inline constexpr const char* kResultNoMatch = "no_match";
inline constexpr const char* kResultCrashed = "crashed";
inline constexpr const char* kResultStuck = "stuck";

// "2026-12-15T09:20:27.123Z".
std::string IsoTime(int64_t ms);

class Records {
 public:
  // Opens (creating, or upgrading an older schema) DIR/records.sqlite.
  // A database of a newer schema than this program knows is refused.
  static std::unique_ptr<Records> Open(const std::string& dir, bool read_only, std::string* error);
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Stores one run and its packages in one transaction; sets `run->id`.
  bool Insert(RunRecord* run, std::string* error);
  // Runs that started at or after `since_ms`, oldest first.
  std::vector<RunRecord> Since(int64_t since_ms, std::string* error);

 private:
  explicit Records(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql, std::string* error);
  sqlite3* db_;
};

}  // namespace station
