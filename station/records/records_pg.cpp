#include "station/records/records_pg.h"

#include "station/common/db_uri.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <map>

namespace station {
namespace {

// Taken by every station that creates the tables, so that stations of a
// line starting together do not race over them.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4841237301)";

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
)sql";

// One statement, so one transaction: the run and its packages, or nothing
// when the run is already there.
constexpr const char* kInsert =
    "WITH r AS (INSERT INTO runs (station, host, local_id, port, physical_id, interface_path, "
    "serial, identity, boot_version, result, failure_text, exit_code, signal, left_during_run, "
    "started_at, ended_at, started_ms, duration_ms, log_path) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,"
    "$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19) ON CONFLICT (station, host, local_id) "
    "DO NOTHING RETURNING id) "
    "INSERT INTO run_packages (run_id, slot, group_version, package_version) "
    "SELECT r.id, p.slot, p.g, p.v FROM r, "
    "unnest($20::integer[], $21::text[], $22::text[]) AS p(slot, g, v)";

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return r_; }
  bool Ok() const {
    const auto s = PQresultStatus(r_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
  std::optional<int> Maybe(int row, int col) const {
    if (PQgetisnull(r_, row, col)) return std::nullopt;
    return static_cast<int>(Int(row, col));
  }

 private:
  PGresult* r_;
};

// Device texts may hold any byte; the database takes UTF-8 only, and a
// run it refused would hold up every run after it.
std::string Utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && c != 0 && i + n <= s.size() && !(n == 2 && c < 0xc2);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string ArrayItem(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace


std::unique_ptr<LineRecords> LineRecords::Connect(const std::string& uri, std::string* error) {
  // Later keys override earlier ones: the URI may set its own timeout, the
  // encoding is always ours.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname",
                        "client_encoding", nullptr};
  const char* values[] = {"5", "hollowstave", uri.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  std::unique_ptr<LineRecords> db(new LineRecords(conn, MaskUri(uri)));
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    *error = db->Error("cannot connect");
    return nullptr;
  }
  // The server's notices ("already exists, skipping") would land in the
  // middle of the station's display.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  Result begin(PQexec(conn, "BEGIN"));
  Result lock(PQexec(conn, kSchemaLock));
  Result made(PQexec(conn, "CREATE TABLE IF NOT EXISTS hollowstave_schema (version INTEGER NOT NULL)"));
  Result version(PQexec(conn, "SELECT coalesce(max(version), 0) FROM hollowstave_schema"));
  if (!begin.Ok() || !lock.Ok() || !made.Ok() || !version.Ok()) {
    *error = db->Error("cannot read the schema");
    return nullptr;
  }
  const int64_t found = version.Int(0, 0);
  if (found > kLineSchemaVersion) {
    *error = db->masked_ + ": records of a newer station (schema " + std::to_string(found) + ")";
    return nullptr;
  }
  if (found < kLineSchemaVersion) {
    Result tables(PQexec(conn, kSchema));
    Result mark(PQexec(conn, ("INSERT INTO hollowstave_schema VALUES (" +
                              std::to_string(kLineSchemaVersion) + ")").c_str()));
    if (!tables.Ok() || !mark.Ok()) {
      *error = db->Error("cannot create the tables");
      return nullptr;
    }
  }
  Result commit(PQexec(conn, "COMMIT"));
  if (!commit.Ok()) {
    *error = db->Error("cannot create the tables");
    return nullptr;
  }
  return db;
}

LineRecords::~LineRecords() { PQfinish(conn_); }

std::string LineRecords::Error(const char* what) const {
  std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return masked_ + ": " + what + (message.empty() ? "" : ": " + message);
}

bool LineRecords::Send(const RunRecord& run, std::string* error) {
  std::string slots = "{", groups = "{", versions = "{";
  for (const FlashedPackage& p : run.packages) {
    const char* sep = slots.size() > 1 ? "," : "";
    slots += sep + std::to_string(p.slot);
    groups += sep + ArrayItem(Utf8(p.group));
    versions += sep + ArrayItem(Utf8(p.version));
  }
  slots += "}";
  groups += "}";
  versions += "}";
  const std::string text[] = {
      Utf8(run.station), Utf8(run.host), std::to_string(run.id), std::to_string(run.port),
      Utf8(run.physical_id), Utf8(run.interface_path), Utf8(run.serial), Utf8(run.identity),
      Utf8(run.boot_version), Utf8(run.result), Utf8(run.failure_text),
      run.exit_code ? std::to_string(*run.exit_code) : "", run.signal ? std::to_string(*run.signal) : "",
      run.left_during_run ? "1" : "0", IsoTime(run.started_ms), IsoTime(run.ended_ms),
      std::to_string(run.started_ms), std::to_string(run.ended_ms - run.started_ms),
      Utf8(run.log_path), slots, groups, versions};
  constexpr int kParams = static_cast<int>(std::size(text));
  const char* values[kParams];
  for (int i = 0; i < kParams; ++i) values[i] = text[i].c_str();
  values[11] = run.exit_code ? values[11] : nullptr;
  values[12] = run.signal ? values[12] : nullptr;
  Result r(PQexecParams(conn_, kInsert, kParams, nullptr, values, nullptr, nullptr, 0));
  if (!r.Ok()) {
    *error = Error("cannot store a run");
    return false;
  }
  return true;
}

bool LineRecords::SendAll(const std::vector<RunRecord>& runs, std::string* error) {
  if (runs.size() == 1) return Send(runs[0], error);
  Result begin(PQexec(conn_, "BEGIN"));
  if (!begin.Ok()) {
    *error = Error("cannot store runs");
    return false;
  }
  for (const RunRecord& run : runs) {
    if (!Send(run, error)) {
      Result rollback(PQexec(conn_, "ROLLBACK"));
      return false;
    }
  }
  Result commit(PQexec(conn_, "COMMIT"));
  if (!commit.Ok()) {
    *error = Error("cannot store runs");
    return false;
  }
  return true;
}

std::vector<RunRecord> LineRecords::Since(int64_t since_ms, std::string* error) {
  std::vector<RunRecord> out;
  const std::string since = std::to_string(since_ms);
  const char* values[] = {since.c_str()};
  Result runs(PQexecParams(
      conn_,
      "SELECT id, station, host, port, physical_id, interface_path, serial, identity, "
      "boot_version, result, failure_text, exit_code, signal, left_during_run, started_ms, "
      "started_ms + duration_ms, log_path FROM runs WHERE started_ms >= $1::bigint "
      "ORDER BY started_ms, id",
      1, nullptr, values, nullptr, nullptr, 0));
  Result packages(PQexecParams(
      conn_,
      "SELECT run_id, slot, group_version, package_version FROM run_packages WHERE run_id IN "
      "(SELECT id FROM runs WHERE started_ms >= $1::bigint) ORDER BY run_id, slot",
      1, nullptr, values, nullptr, nullptr, 0));
  if (!runs.Ok() || !packages.Ok()) {
    *error = Error("cannot read the runs");
    return out;
  }
  std::map<int64_t, size_t> index;
  for (int i = 0; i < PQntuples(runs.get()); ++i) {
    RunRecord r;
    r.id = runs.Int(i, 0);
    r.station = runs.Text(i, 1);
    r.host = runs.Text(i, 2);
    r.port = static_cast<int>(runs.Int(i, 3));
    r.physical_id = runs.Text(i, 4);
    r.interface_path = runs.Text(i, 5);
    r.serial = runs.Text(i, 6);
    r.identity = runs.Text(i, 7);
    r.boot_version = runs.Text(i, 8);
    r.result = runs.Text(i, 9);
    r.failure_text = runs.Text(i, 10);
    r.exit_code = runs.Maybe(i, 11);
    r.signal = runs.Maybe(i, 12);
    r.left_during_run = runs.Int(i, 13) != 0;
    r.started_ms = runs.Int(i, 14);
    r.ended_ms = runs.Int(i, 15);
    r.log_path = runs.Text(i, 16);
    index[r.id] = out.size();
    out.push_back(std::move(r));
  }
  for (int i = 0; i < PQntuples(packages.get()); ++i) {
    auto it = index.find(packages.Int(i, 0));
    if (it == index.end()) continue;
    out[it->second].packages.push_back({static_cast<int>(packages.Int(i, 1)),
                                        packages.Text(i, 2), packages.Text(i, 3)});
  }
  return out;
}

}  // namespace station
