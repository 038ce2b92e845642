// The records of a whole production line in PostgreSQL (libpq): the same
// runs and packages as the station's own file, with the station's caption
// and host on every run. A run is unique by (station, host, local_id), its
// id in the station's file, so sending it again adds nothing.
#pragma once

#include <memory>
#include <string>

#include "station/common/db_uri.h"
#include "station/records/line_connection.h"
#include "station/records/records.h"

namespace station {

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
  // Every station's runs, oldest first; `id` is the database's own. With a
  // `serial`, only the runs of that unit, on whichever station.
  StatusOr<std::vector<RunRecord>> Since(int64_t since_ms, const std::string& serial = "");

 private:
  explicit LineRecords(std::unique_ptr<LineConnection> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<LineConnection> conn_;
};

// The same through a connection that is open already; with `after_id`,
// only the runs the database numbered after it.
StatusOr<std::vector<RunRecord>> ReadRunsSince(LineConnection& db, int64_t since_ms,
                                               const std::string& serial = "",
                                               int64_t after_id = 0);

// Every station's runs in the line's database that started at or after
// `since_ms` (of the unit `serial` only, when given).
StatusOr<std::vector<RunRecord>> ReadLineRuns(const std::string& uri, int64_t since_ms,
                                              const std::string& serial = "");

}  // namespace station
