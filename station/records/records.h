// Records: every finished run in an SQLite database in the station
// directory (WAL, schema version in user_version; see docs/station.md).
// Each run is committed on its own, so a station killed outright keeps
// every run that had ended. A line's PostgreSQL database (records_pg.h)
// gets a copy of each run; the local file remembers which runs it has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

#include "station/common/station_files.h"
#include "station/common/status.h"

namespace station {

inline constexpr int kRecordsSchemaVersion = 2;

struct FlashedPackage {
  int slot = 0;
  std::string group;    // the group's version text
  std::string version;  // the package's version (PACKNAME)
};

struct RunRecord {
  int64_t id = 0;  // set when stored
  std::string station;  // the station's caption and host: who recorded it
  std::string host;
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

// What `records` and `yield` read: the local file or the line's database.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Runs that started at or after `since_ms`, oldest first, with their
  // packages. An empty `error` means the read succeeded.
  virtual std::vector<RunRecord> Since(int64_t since_ms, std::string* error) = 0;
};

// One row of Records::Query: its cells by position, from 0.
class RecordRow {
 public:
  virtual bool IsNull(int i) const = 0;
  virtual int64_t Integer(int i) const = 0;
  virtual std::string Text(int i) const = 0;

 protected:
  ~RecordRow() = default;
};

class Records : public RecordSource {
 public:
  // Opens (creating, or upgrading an older schema) DIR/records.sqlite.
  // A database of a newer schema than this program knows is refused.
  static std::unique_ptr<Records> Open(const std::string& dir, bool read_only, std::string* error);
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Stores one run and its packages in one transaction; sets `run->id`.
  bool Insert(RunRecord* run, std::string* error);
  std::vector<RunRecord> Since(int64_t since_ms, std::string* error) override;
  // The newest `limit` (by id) of the runs that started at or after
  // `since_ms`, oldest first, with their packages. It reads the index of
  // the runs since then, and only those runs themselves.
  StatusOr<std::vector<RunRecord>> NewestSince(int64_t since_ms, int limit);
  // Runs `select`, a query over the records with ?1, ?2, ... bound to
  // `params`, and hands each row to `row` as it comes: for counts and
  // tallies the database makes without the runs in memory (records_query.h).
  Status Query(const std::string& select, const std::vector<int64_t>& params,
               const std::function<void(const RecordRow&)>& row);
  // Runs `reads` in one read transaction, so that its queries see the same
  // runs whatever the station writes meanwhile.
  Status InOneRead(const std::function<Status()>& reads);

  // Runs not yet in the line's database, oldest first, at most `limit`.
  std::vector<RunRecord> Unsent(int limit, std::string* error);
  int64_t CountUnsent();
  // Marks runs as stored in the line's database.
  bool MarkSent(const std::vector<int64_t>& ids, std::string* error);

 private:
  Records(sqlite3* db, int version) : db_(db), version_(version) {}
  bool Exec(const char* sql, std::string* error);
  std::vector<RunRecord> Select(const std::string& where, const std::vector<int64_t>& values,
                                std::string* error);
  sqlite3* db_;
  int version_;
};

}  // namespace station
