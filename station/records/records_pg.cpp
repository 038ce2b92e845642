#include "station/records/records_pg.h"

#include "station/common/db_uri.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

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
ALTER TABLE runs ADD COLUMN IF NOT EXISTS manifests TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS images TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS attempt INTEGER NOT NULL DEFAULT 1;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS first_run_key TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS power_cycled INTEGER NOT NULL DEFAULT 0;
)sql";

// One statement, so one transaction: the run and its packages, or nothing
// when the run is already there. $1 is the local id, then the run columns,
// then the packages as three arrays.
const std::string& InsertSql() {
  static const std::string sql = [] {
    int n = 1;
    std::string values = "$1";
    for (size_t i = 0; i < RunColumns().size(); ++i) values += ",$" + std::to_string(++n);
    return "WITH r AS (INSERT INTO runs (local_id, " + RunColumnNames(false) + ") VALUES (" +
           values + ") ON CONFLICT (station, host, local_id) DO NOTHING RETURNING id) "
           "INSERT INTO run_packages (run_id, slot, group_version, package_version) "
           "SELECT r.id, p.slot, p.g, p.v FROM r, unnest($" + std::to_string(n + 1) +
           "::integer[], $" + std::to_string(n + 2) + "::text[], $" + std::to_string(n + 3) +
           "::text[]) AS p(slot, g, v)";
  }();
  return sql;
}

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
  ColumnValue Value(int row, int col, RunColumn::Kind kind) const {
    if (PQgetisnull(r_, row, col)) return {};
    return kind == RunColumn::kText ? ColumnValue(Text(row, col)) : ColumnValue(Int(row, col));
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

// A value as a text parameter (texts made UTF-8); nullopt for NULL.
std::optional<std::string> Param(const ColumnValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return Utf8(*s);
  return std::nullopt;
}

// libpq's messages run over lines ("...failed: ...\n\tIs the server
// running...?"): one line, as a status shows it.
std::string OneLine(const std::string& message) {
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

StatusOr<std::unique_ptr<LineRecords>> LineRecords::Connect(const std::string& uri) {
  // Later keys override earlier ones: the URI may set its own timeout, the
  // encoding is always ours.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname",
                        "client_encoding", nullptr};
  const char* values[] = {"5", "hollowstave", uri.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  std::unique_ptr<LineRecords> db(new LineRecords(conn, uri));
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return db->Error("cannot connect");
  // The server's notices ("already exists, skipping") would land in the
  // middle of the station's display.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  if (Status made = db->CreateTables(); !made.ok()) return made;
  return db;
}

// In one transaction under the schema lock: the version, then the tables
// when they are missing.
Status LineRecords::CreateTables() {
  Result begin(PQexec(conn_, "BEGIN"));
  Result lock(PQexec(conn_, kSchemaLock));
  Result made(PQexec(conn_, "CREATE TABLE IF NOT EXISTS hollowstave_schema (version INTEGER NOT NULL)"));
  Result version(PQexec(conn_, "SELECT coalesce(max(version), 0) FROM hollowstave_schema"));
  if (!begin.Ok() || !lock.Ok() || !made.Ok() || !version.Ok()) return Error("cannot read the schema");
  const int64_t found = version.Int(0, 0);
  if (found > kLineSchemaVersion) {
    return Status::Error(MaskUri(uri_) + ": records of a newer station (schema " +
                         std::to_string(found) + ")");
  }
  if (found < kLineSchemaVersion) {
    Result tables(PQexec(conn_, kSchema));
    Result mark(PQexec(conn_, ("INSERT INTO hollowstave_schema VALUES (" +
                               std::to_string(kLineSchemaVersion) + ")").c_str()));
    if (!tables.Ok() || !mark.Ok()) return Error("cannot create the tables");
  }
  Result commit(PQexec(conn_, "COMMIT"));
  if (!commit.Ok()) return Error("cannot create the tables");
  return Status::Ok();
}

LineRecords::~LineRecords() { PQfinish(conn_); }

StatusOr<std::vector<RunRecord>> ReadLineRuns(const std::string& uri, int64_t since_ms) {
  auto db = LineRecords::Connect(uri);
  if (!db.ok()) return db.status();
  return (*db)->Since(since_ms);
}

Status LineRecords::Error(const std::string& what) const {
  const std::string message = OneLine(conn_ ? PQerrorMessage(conn_) : "out of memory");
  return Status::Error(MaskUri(uri_) + ": " + what +
                       (message.empty() ? "" : ": " + MaskPasswordsIn(message, uri_)));
}

Status LineRecords::Send(const RunRecord& run) {
  std::string slots = "{", groups = "{", versions = "{";
  for (const FlashedPackage& p : run.packages) {
    const char* sep = slots.size() > 1 ? "," : "";
    slots += sep + std::to_string(p.slot);
    groups += sep + ArrayItem(Utf8(p.group));
    versions += sep + ArrayItem(Utf8(p.version));
  }
  std::vector<std::optional<std::string>> params = {std::to_string(run.id)};
  for (const RunColumn& c : RunColumns()) params.push_back(Param(c.get(run)));
  for (std::string* array : {&slots, &groups, &versions}) params.push_back(*array + "}");
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  Result r(PQexecParams(conn_, InsertSql().c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0));
  return r.Ok() ? Status::Ok() : Error("cannot store a run");
}

Status LineRecords::SendAll(const std::vector<RunRecord>& runs) {
  if (runs.size() == 1) return Send(runs[0]);
  Result begin(PQexec(conn_, "BEGIN"));
  if (!begin.Ok()) return Error("cannot store runs");
  for (const RunRecord& run : runs) {
    if (Status sent = Send(run); !sent.ok()) {
      Result rollback(PQexec(conn_, "ROLLBACK"));
      return sent;
    }
  }
  Result commit(PQexec(conn_, "COMMIT"));
  return commit.Ok() ? Status::Ok() : Error("cannot store runs");
}

StatusOr<std::vector<RunRecord>> LineRecords::Since(int64_t since_ms) {
  const std::string since = std::to_string(since_ms);
  const char* values[] = {since.c_str()};
  const std::string select = "SELECT id, " + RunColumnNames(true) +
                             " FROM runs WHERE started_ms >= $1::bigint ORDER BY started_ms, id";
  Result runs(PQexecParams(conn_, select.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
  Result packages(PQexecParams(
      conn_,
      "SELECT run_id, slot, group_version, package_version FROM run_packages WHERE run_id IN "
      "(SELECT id FROM runs WHERE started_ms >= $1::bigint) ORDER BY run_id, slot",
      1, nullptr, values, nullptr, nullptr, 0));
  if (!runs.Ok() || !packages.Ok()) return Error("cannot read the runs");
  std::vector<RunRecord> out;
  std::map<int64_t, size_t> index;
  for (int i = 0; i < PQntuples(runs.get()); ++i) {
    RunRecord r;
    r.id = runs.Int(i, 0);
    int col = 1;
    for (const RunColumn& c : RunColumns()) {
      if (c.set) c.set(r, runs.Value(i, col++, c.kind));
    }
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
