// The records room: every finished run, in the station's SQLite file
// (this header) and in a line's PostgreSQL database (records_pg.h); the
// thread that copies runs from one to the other (record_sink.h), and to
// the plant's MES (mes_sink.h); what
// `records`, `yield` and the dashboard read from them (records_query.h);
// the connection to the line's database and its whole schema, the line's
// packages and stations included (line_connection.h).
// One RunRecord and one list of its columns serve both stores
// (run_record.h). It includes only station/common and the platform layer.
//
// The station's file: DIR/records.sqlite (WAL, schema version in
// user_version; see docs/station.md). Each run is committed on its own, so
// a station killed outright keeps every run that had ended. A line's
// PostgreSQL database gets a copy of each run; the local file remembers
// which runs it has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/common/station_files.h"
#include "station/common/status.h"
#include "station/records/run_record.h"

struct sqlite3;

namespace station {

inline constexpr int kRecordsSchemaVersion = 8;

// How a program opens the station's file. All three refuse a file of a
// newer schema and one that is not a database, with the same reason.
enum class RecordsAccess {
  kWrite,  // the station: creates the file, or upgrades an older schema
  kRead,   // records, yield, the dashboard: the runs as they are
  kCheck,  // doctor: read-only, and fine wherever the station would open it
};

// Where copies of the runs go, each keeping its own mark of what it has:
// the line's PostgreSQL database, the plant's MES.
enum class Outbox { kLine, kMes };

// One row of Records::Query: its cells by position, from 0.
class RecordRow {
 public:
  virtual bool IsNull(int i) const = 0;
  virtual int64_t Integer(int i) const = 0;
  virtual std::string Text(int i) const = 0;

 protected:
  ~RecordRow() = default;
};

class Records {
 public:
  // Opens DIR/records.sqlite; a reason starts with the file's path. For
  // kRead a file without runs (missing, or not yet given its tables) is an
  // error; kCheck and kWrite take it, as the station makes the tables.
  static StatusOr<std::unique_ptr<Records>> Open(const std::string& dir, RecordsAccess access);
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // A connection waits up to 5 s for another writer's lock. After this
  // call a write that finds the file locked fails at once ("database is
  // locked"): the station's loop must never wait, it retries later.
  void NeverWait();

  // Stores one run and its packages in one transaction; sets `run->id`. A
  // run whose `run_key` the file already holds is not stored again: `id`
  // is set to the stored run's.
  Status Insert(RunRecord* run);
  // Runs that started at or after `since_ms`, oldest first, with their
  // packages.
  StatusOr<std::vector<RunRecord>> Since(int64_t since_ms);
  // The newest `limit` (by id) of the runs that started at or after
  // `since_ms`, oldest first, with their packages. It reads the index of
  // the runs since then, and only those runs themselves.
  StatusOr<std::vector<RunRecord>> NewestSince(int64_t since_ms, int limit);
  // The newest run of each port from 1 to `ports` that has one, by port:
  // what a restarted station shows on its ports until their next run.
  StatusOr<std::vector<RunRecord>> LastOfEachPort(int ports);
  // Runs `select`, a query over the records with ?1, ?2, ... bound to
  // `params`, and hands each row to `row` as it comes: for counts and
  // tallies the database makes without the runs in memory (records_query.h).
  Status Query(const std::string& select, const std::vector<int64_t>& params,
               const std::function<void(const RecordRow&)>& row);
  // Runs `reads` in one read transaction, so that its queries see the same
  // runs whatever the station writes meanwhile.
  Status InOneRead(const std::function<Status()>& reads);

  // Runs `outbox` does not have yet, oldest first, at most `limit`.
  StatusOr<std::vector<RunRecord>> Unsent(int limit, Outbox outbox = Outbox::kLine);
  StatusOr<int64_t> CountUnsent(Outbox outbox = Outbox::kLine);
  // Marks runs as taken by `outbox`.
  Status MarkSent(const std::vector<int64_t>& ids, Outbox outbox = Outbox::kLine);

 private:
  Records(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Status Exec(const char* sql);
  // WAL, and the schema's steps from the file's version on.
  Status Upgrade();
  // The last failure of the connection, as "PATH: why".
  Status LastError() const;
  // Runs `step` in one write transaction: all of it, or nothing.
  template <typename Step>
  Status InTransaction(Step step);
  Status InsertRun(RunRecord* run);
  StatusOr<std::vector<RunRecord>> Select(const std::string& where,
                                          const std::vector<int64_t>& values);
  Status AddPackages(std::vector<RunRecord>* runs);
  sqlite3* db_;
  const std::string path_;
  int version_ = 0;
};

// The runs of DIR/records.sqlite that started at or after `since_ms`, as
// `records` and the dashboard read them.
StatusOr<std::vector<RunRecord>> ReadRuns(const std::string& dir, int64_t since_ms);

}  // namespace station
