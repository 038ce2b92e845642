// One connection to the line's PostgreSQL database (libpq), for the runs
// (records_pg.h) and for the line's packages, package set and stations
// (line/): connecting with the station's timeout and encoding, the line's
// schema made or brought up to date, and reasons that never show the
// password.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/common/status.h"

struct pg_conn;
struct pg_result;

namespace station {

// The line's schema: 1 and 2 the runs, 4 the packages, the package set, the
// stations' heartbeats and their rollout reports, 6 the line view's
// notifications.
inline constexpr int kLineSchemaVersion = 6;

// The channel `line publish` and `line retire` notify: the package set
// changed.
inline constexpr const char* kLineChannel = "hollowstave_line";

// The channel every new run and every heartbeat notifies (the tables'
// triggers, whoever writes them): what the line view shows has changed.
inline constexpr const char* kLineViewChannel = "hollowstave_line_view";

// One answer of the server; cleared on destruction.
class PgResult {
 public:
  explicit PgResult(pg_result* r) : r_(r) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  pg_result* get() const { return r_; }
  bool Ok() const;
  int Rows() const;
  bool IsNull(int row, int col) const;
  std::string Text(int row, int col) const;
  int64_t Int(int row, int col) const;
  // The rows a command changed.
  int64_t Affected() const;

 private:
  pg_result* r_;
};

// A text parameter; nullopt for NULL.
using PgParam = std::optional<std::string>;

class LineConnection {
 public:
  // Connects and makes or updates the schema. A database of a newer schema
  // is refused. Reasons read "URI: what: the server's or libpq's reason",
  // the password masked.
  static StatusOr<std::unique_ptr<LineConnection>> Connect(const std::string& uri);
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  pg_conn* get() const { return conn_; }
  const std::string& uri() const { return uri_; }  // only ever shown through MaskUri

  PgResult Exec(const std::string& sql);
  // Parameters as text, but for `binary_param` (its index, or -1), which
  // is sent as bytes (a bytea's value); with `binary_result` the values
  // come back as bytes too.
  PgResult Exec(const std::string& sql, const std::vector<PgParam>& params, int binary_param = -1,
                bool binary_result = false);
  // `what` failed: the connection's last error, on one line, the password
  // masked.
  Status Error(const std::string& what) const;
  // Runs `sql` (no rows wanted); the error names `what`.
  Status Run(const std::string& sql, const std::string& what);

 private:
  LineConnection(pg_conn* conn, std::string uri) : conn_(conn), uri_(std::move(uri)) {}
  Status CreateTables();
  pg_conn* conn_;
  const std::string uri_;
};

// What a wait on a LISTENing connection came to.
enum class Heard {
  kNothing,   // the deadline passed
  kNotified,  // one notification or more (all taken)
  kLost,      // the connection is gone
  kStopped,   // `stop_fd` became readable
};
// Waits for a notification on `db` (none: only for the deadline or the
// stop) until `deadline`, or until `stop_fd` is readable. The payloads of
// those taken go to `payloads` when given.
Heard AwaitNotification(LineConnection* db, int stop_fd,
                        std::chrono::steady_clock::time_point deadline,
                        std::vector<std::string>* payloads = nullptr);

// `s` with U+FFFD in place of every byte that is not part of valid UTF-8
// (and of NUL): the database takes UTF-8 only.
std::string ValidUtf8(const std::string& s);

}  // namespace station
