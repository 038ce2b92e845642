// The records of a whole production line in PostgreSQL (libpq): the same
// runs and packages as the station's own file, with the station's caption
// and host on every run. A run is unique by (station, host, local_id), its
// id in the station's file, so sending it again adds nothing.
#pragma once

#include <memory>
#include <string>

#include "station/common/db_uri.h"
#include "station/records/records.h"

struct pg_conn;

namespace station {

inline constexpr int kLineSchemaVersion = 5;

class LineRecords {
 public:
  // Connects and creates the tables when they are missing. A database of
  // a newer schema is refused. Reasons read "URI: what: the server's or
  // libpq's reason", and never show the password.
  static StatusOr<std::unique_ptr<LineRecords>> Connect(const std::string& uri);
  ~LineRecords();
  LineRecords(const LineRecords&) = delete;
  LineRecords& operator=(const LineRecords&) = delete;

  // Stores one run of the station's file (its id is the local id) with its
  // packages, in one statement; a run already there is left as it is.
  Status Send(const RunRecord& run);
  // Several runs in one transaction: all of them, or none. A queue that
  // waited is sent with one flush on the server per batch, not per run.
  Status SendAll(const std::vector<RunRecord>& runs);
  // Every station's runs, oldest first; `id` is the database's own.
  StatusOr<std::vector<RunRecord>> Since(int64_t since_ms);

 private:
  LineRecords(pg_conn* conn, std::string uri) : conn_(conn), uri_(std::move(uri)) {}
  Status CreateTables();
  // `what` failed: the connection's last error, the password masked.
  Status Error(const std::string& what) const;
  pg_conn* conn_;
  const std::string uri_;  // as given: only ever shown through MaskUri
};

// Every station's runs in the line's database that started at or after
// `since_ms`.
StatusOr<std::vector<RunRecord>> ReadLineRuns(const std::string& uri, int64_t since_ms);

}  // namespace station
