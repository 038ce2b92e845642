/*
 * Connects a station to its line's PostgreSQL database through libpq, brings the tables up to the
 * schema version this program knows, and runs statements there. Connect hands out a LineConnection
 * only after CreateTables has succeeded on it, so its callers can count on the tables. Each
 * statement's outcome comes back as a PgResult that owns the libpq result, while failures become
 * one-line Statuses with the passwords masked. AwaitNotification sleeps on the same connection's
 * socket until a notification, a stop, a loss or the deadline. ValidUtf8 fits any bytes to the
 * UTF8 encoding that Connect sets.
 */
#include "station/records/line_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "station/common/db_uri.h"

namespace station {
namespace {

// Taken by every station that creates the tables, so that stations of a
// line starting together do not race over them.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4841237301)";

// Every version's tables, each made only when missing: a database of any
// earlier version is brought to this one by running it whole.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id BIGSERIAL PRIMARY KEY,
  station TEXT NOT NULL,
  host TEXT NOT NULL,
  local_id BIGINT NOT NULL,
  port INTEGER NOT NULL,
  physical_id TEXT NOT NULL,
  interface_path TEXT NOT NULL,
  serial TEXT NOT NULL,
  identity TEXT NOT NULL,
  boot_version TEXT NOT NULL,
  result TEXT NOT NULL,
  failure_text TEXT NOT NULL,
  exit_code INTEGER,
  signal INTEGER,
  left_during_run INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  started_ms BIGINT NOT NULL,
  duration_ms BIGINT NOT NULL,
  log_path TEXT NOT NULL,
  UNIQUE (station, host, local_id)
);
CREATE INDEX IF NOT EXISTS runs_started ON runs (started_ms);
CREATE INDEX IF NOT EXISTS runs_serial ON runs (serial);
CREATE TABLE IF NOT EXISTS run_packages (
  run_id BIGINT NOT NULL REFERENCES runs (id),
  slot INTEGER NOT NULL,
  group_version TEXT NOT NULL,
  package_version TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS run_packages_run ON run_packages (run_id);
ALTER TABLE runs ADD COLUMN IF NOT EXISTS manifests TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS images TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS attempt INTEGER NOT NULL DEFAULT 1;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS first_run_key TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS label TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS power_cycled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS db_user TEXT NOT NULL DEFAULT current_user;
ALTER TABLE run_packages ADD COLUMN IF NOT EXISTS db_user TEXT NOT NULL DEFAULT current_user;
CREATE TABLE IF NOT EXISTS line_packages (
  sha256 TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size BIGINT NOT NULL,
  chunks INTEGER NOT NULL,
  manifest_sha256 TEXT NOT NULL,
  signer TEXT NOT NULL,
  trusted_comment TEXT NOT NULL,
  stored_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  stored_by TEXT NOT NULL DEFAULT current_user
);
CREATE TABLE IF NOT EXISTS line_package_chunks (
  package TEXT NOT NULL REFERENCES line_packages (sha256) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  data BYTEA NOT NULL,
  PRIMARY KEY (package, seq)
);
ALTER TABLE line_package_chunks ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE TABLE IF NOT EXISTS line_package_set (
  slot INTEGER NOT NULL,
  stations TEXT NOT NULL,
  package TEXT NOT NULL REFERENCES line_packages (sha256),
  published_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  published_by TEXT NOT NULL DEFAULT current_user,
  PRIMARY KEY (slot, stations)
);
CREATE TABLE IF NOT EXISTS line_settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS line_stations (
  station TEXT NOT NULL,
  host TEXT NOT NULL,
  version TEXT NOT NULL,
  set_digest TEXT NOT NULL,
  ports INTEGER NOT NULL,
  busy_ports INTEGER NOT NULL,
  pending_records BIGINT NOT NULL,
  rollout TEXT NOT NULL DEFAULT '',
  last_seen TIMESTAMPTZ NOT NULL DEFAULT now(),
  db_user TEXT NOT NULL DEFAULT current_user,
  PRIMARY KEY (station, host)
);
CREATE TABLE IF NOT EXISTS line_rollouts (
  id BIGSERIAL PRIMARY KEY,
  station TEXT NOT NULL,
  host TEXT NOT NULL,
  set_digest TEXT NOT NULL,
  ok BOOLEAN NOT NULL,
  text TEXT NOT NULL,
  at TIMESTAMPTZ NOT NULL DEFAULT now(),
  db_user TEXT NOT NULL DEFAULT current_user
);
CREATE OR REPLACE FUNCTION hollowstave_line_view_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('hollowstave_line_view', TG_TABLE_NAME);
  RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS line_view_runs ON runs;
CREATE TRIGGER line_view_runs AFTER INSERT ON runs
  FOR EACH STATEMENT EXECUTE FUNCTION hollowstave_line_view_notify();
DROP TRIGGER IF EXISTS line_view_stations ON line_stations;
CREATE TRIGGER line_view_stations AFTER INSERT OR UPDATE ON line_stations
  FOR EACH STATEMENT EXECUTE FUNCTION hollowstave_line_view_notify();
)sql";

// libpq's messages run over lines ("...failed: ...\n\tIs the server
// running...?"): one line, as a status shows it.
std::string OneLine(const std::string& message) {
  // White space is only remembered, and written as one blank before the next visible character. So
  // a run shrinks to one blank and the edges lose theirs: "failed\n\tIs it up?\n" gives "failed Is
  // it up?".
  std::string out;
  bool space = false;
  for (char c : message) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

PgResult::~PgResult() { PQclear(r_); }

// A query that finds no rows is still PGRES_TUPLES_OK. For a null result libpq reports a fatal
// error, so this is false then too.
bool PgResult::Ok() const {
  const auto s = PQresultStatus(r_);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}
int PgResult::Rows() const { return PQntuples(r_); }
bool PgResult::IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
// The length comes from libpq, not from a terminator, so binary data with zero bytes in it arrives
// whole. An SQL NULL reads as an empty text; IsNull tells the two apart.
std::string PgResult::Text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}
// Parses decimal text, so it does not suit a result fetched with binary_result. An SQL NULL gives
// 0.
int64_t PgResult::Int(int row, int col) const {
  return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
}

// For a command that reports no row count libpq returns an empty text, which gives 0 here.
int64_t PgResult::Affected() const { return std::strtoll(PQcmdTuples(r_), nullptr, 10); }

StatusOr<std::unique_ptr<LineConnection>> LineConnection::Connect(const std::string& uri) {
  // Later keys override earlier ones: the URI may set its own timeout, the
  // encoding is always ours.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding",
                        nullptr};
  const char* values[] = {"5", "hollowstave", uri.c_str(), "UTF8", nullptr};
  // The 1 lets libpq expand the URI given as dbname at its place in the list, which is what makes
  // the order of the keys matter.
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  // libpq returns a connection object even when connecting failed, and it must be finished all the
  // same. Wrapped before the check, it is closed on every return, and Error can still read its
  // message.
  std::unique_ptr<LineConnection> db(new LineConnection(conn, uri));
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return db->Error("cannot connect");
  // The server's notices ("already exists, skipping") would land in the
  // middle of the station's display.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // On failure db goes out of scope and closes the connection, so the server rolls back the
  // transaction that CreateTables left open and releases the schema lock.
  if (Status made = db->CreateTables(); !made.ok()) return made;
  return db;
}

LineConnection::~LineConnection() { PQfinish(conn_); }

// In one transaction under the schema lock: the version, then the tables
// when they are missing.
Status LineConnection::CreateTables() {
  PgResult begin(PQexec(conn_, "BEGIN"));
  // Held until the transaction ends. A second station waits here and afterwards finds the version
  // the first one committed.
  PgResult lock(PQexec(conn_, kSchemaLock));
  // Looked up before anything is created: a station's role may read the
  // tables and have no right to create any.
  PgResult there(PQexec(conn_, "SELECT to_regclass('hollowstave_schema') IS NOT NULL"));
  if (!begin.Ok() || !lock.Ok() || !there.Ok()) return Error("cannot read the schema");
  if (there.Text(0, 0) != "t") {
    PgResult made(PQexec(conn_, "CREATE TABLE hollowstave_schema (version INTEGER NOT NULL)"));
    if (!made.Ok()) return Error("cannot create the tables");
  }
  // Each upgrade adds a row, so the highest one counts. A table just created has none: max gives
  // NULL and coalesce makes it 0, which leads into the creation below.
  PgResult version(PQexec(conn_, "SELECT coalesce(max(version), 0) FROM hollowstave_schema"));
  if (!version.Ok()) return Error("cannot read the schema");
  const int64_t found = version.Int(0, 0);
  if (found > kLineSchemaVersion) {
    return Status::Error(MaskUri(uri_) + ": records of a newer station (schema " +
                         std::to_string(found) + ")");
  }
  if (found < kLineSchemaVersion) {
    // PQexec accepts many statements in one string and stops at the first that fails. The version
    // row goes into the same transaction, so a database is never marked with a version whose
    // tables were not made.
    PgResult tables(PQexec(conn_, kSchema));
    PgResult mark(PQexec(conn_, ("INSERT INTO hollowstave_schema VALUES (" +
                                 std::to_string(kLineSchemaVersion) + ")")
                                    .c_str()));
    if (!tables.Ok() || !mark.Ok()) return Error("cannot create the tables");
  }
  PgResult commit(PQexec(conn_, "COMMIT"));
  // PostgreSQL answers the COMMIT of an aborted transaction with a successful ROLLBACK, so this
  // check alone would not notice an earlier failure; the steps above have to be checked on their
  // own.
  if (!commit.Ok()) return Error("cannot create the tables");
  return Status::Ok();
}

PgResult LineConnection::Exec(const std::string& sql) {
  return PgResult(PQexec(conn_, sql.c_str()));
}

// An empty parameter is sent as SQL NULL. binary_param counts from 0, so 1 means $2; an index that
// fits no parameter, such as -1, leaves them all as text. libpq takes only one statement per call
// here, unlike the overload above.
PgResult LineConnection::Exec(const std::string& sql, const std::vector<PgParam>& params,
                              int binary_param, bool binary_result) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (size_t i = 0; i < params.size(); ++i) {
    // These pointers lead into params, which must stay unchanged until PQexecParams returns. libpq
    // ignores the length of a text parameter and reads to its terminator; only the binary one is
    // sent by length.
    values.push_back(params[i] ? params[i]->data() : nullptr);
    lengths.push_back(params[i] ? static_cast<int>(params[i]->size()) : 0);
    formats.push_back(static_cast<int>(i) == binary_param ? 1 : 0);
  }
  return PgResult(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), lengths.data(), formats.data(),
                               binary_result ? 1 : 0));
}

Status LineConnection::Run(const std::string& sql, const std::string& what) {
  return Exec(sql).Ok() ? Status::Ok() : Error(what);
}

Status LineConnection::Error(const std::string& what) const {
  // The connection is null only when libpq could not allocate it, so there is no message to ask
  // for.
  const std::string message = OneLine(conn_ ? PQerrorMessage(conn_) : "out of memory");
  return Status::Error(MaskUri(uri_) + ": " + what +
                       (message.empty() ? "" : ": " + MaskPasswordsIn(message, uri_)));
}

// Waits on one fixed deadline, however often it wakes in between. Without a db it waits just for
// the stop or the deadline, since poll skips a negative descriptor. payloads may be null when only
// the fact of a notification matters.
Heard AwaitNotification(LineConnection* db, int stop_fd,
                        std::chrono::steady_clock::time_point deadline,
                        std::vector<std::string>* payloads) {
  using Steady = std::chrono::steady_clock;
  for (;;) {
    // A notification that came while a query ran is in libpq's queue
    // already, its bytes read: the socket would not say so.
    bool notified = false;
    // Empties the whole queue, so several notifications waiting together are reported as one
    // kNotified with all their payloads.
    while (PGnotify* note = db ? PQnotifies(db->get()) : nullptr) {
      if (payloads) payloads->push_back(note->extra);
      PQfreemem(note);
      notified = true;
    }
    if (notified) return Heard::kNotified;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {db ? PQsocket(db->get()) : -1, POLLIN, 0}};
    // A negative timeout would make poll wait without end, so a deadline already past becomes 0:
    // one look at both descriptors.
    const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    // Checked first, so a stop wins when the database has something to say as well. Any event
    // counts, a closed other end included.
    if (fds[0].revents) return Heard::kStopped;
    if (n > 0 && fds[1].revents) {
      // Only reads the bytes into libpq; the next round looks whether they held a notification. If
      // they did not, the wait goes on.
      if (!PQconsumeInput(db->get())) return Heard::kLost;
      continue;
    }
    if (Steady::now() >= deadline) return Heard::kNothing;
  }
}

// Copies s with a U+FFFD for each byte that is not part of a valid UTF-8 sequence. A zero byte is
// replaced too, because PostgreSQL's text cannot hold one.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence's length: 0xe2 >> 4 is 14, so three bytes. A
    // continuation byte such as 0x82 matches no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The size test comes before any following byte is read, so a sequence cut off at the end is
    // not read past it. Leads 0xc0 and 0xc1 could only encode ASCII in two bytes, which UTF-8
    // forbids.
    bool ok = n > 0 && c != 0 && i + n <= s.size() && !(n == 2 && c < 0xc2);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xe0 a second byte below 0xa0 is a character that fits in two bytes; after 0xed one
      // from 0xa0 up is a surrogate, U+D800 to U+DFFF.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Likewise 0xf0 needs at least 0x90 next, and 0xf4 less than 0x90, as U+10FFFF is the last
      // code point.
      ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      // Moves on by one byte only, so that a good character behind a broken one survives: 0xe2
      // followed by "A" gives U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace station
