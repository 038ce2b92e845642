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

inline constexpr int kLineSchemaVersion = 1;


class LineRecords : public RecordSource {
 public:
  // Connects and creates the tables when they are missing. A database of
  // a newer schema is refused. Errors never show the password.
  static std::unique_ptr<LineRecords> Connect(const std::string& uri, std::string* error);
  ~LineRecords() override;
  LineRecords(const LineRecords&) = delete;
  LineRecords& operator=(const LineRecords&) = delete;

  // Stores one run of the station's file (its id is the local id) with its
  // packages, in one statement; a run already there is left as it is.
  bool Send(const RunRecord& run, std::string* error);
  // Several runs in one transaction: all of them, or none. A queue that
  // waited is sent with one flush on the server per batch, not per run.
  bool SendAll(const std::vector<RunRecord>& runs, std::string* error);
  // Every station's runs, oldest first; `id` is the database's own.
  std::vector<RunRecord> Since(int64_t since_ms, std::string* error) override;

 private:
  explicit LineRecords(pg_conn* conn, std::string uri) : conn_(conn), masked_(std::move(uri)) {}
  std::string Error(const char* what) const;
  pg_conn* conn_;
  std::string masked_;
};

}  // namespace station
