#include "station/records/records.h"

#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <map>

namespace station {
namespace {

// Version 1. Later versions add steps to kUpgrades; a step runs once, in a
// transaction with the new user_version.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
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
  started_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  log_path TEXT NOT NULL
);
CREATE INDEX runs_started ON runs (started_ms);
CREATE INDEX runs_serial ON runs (serial);
CREATE TABLE run_packages (
  run_id INTEGER NOT NULL REFERENCES runs (id),
  slot INTEGER NOT NULL,
  group_version TEXT NOT NULL,
  package_version TEXT NOT NULL
);
CREATE INDEX run_packages_run ON run_packages (run_id);
)sql";

// Version 2: who recorded the run (the same columns as the line's
// database), and whether the line's database has it. Older runs count as
// not sent, so a station given a database later sends its history too.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE runs ADD COLUMN station TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN host TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN sent INTEGER NOT NULL DEFAULT 0;
CREATE INDEX runs_unsent ON runs (id) WHERE sent = 0;
)sql";

constexpr const char* kUpgrades[] = {kSchemaV1, kSchemaV2};

class Statement : public RecordRow {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  void Text(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Maybe(int i, const std::optional<int>& v) {
    if (v) sqlite3_bind_int64(stmt_, i, *v);
    else sqlite3_bind_null(stmt_, i);
  }
  std::string ColumnText(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::optional<int> ColumnMaybe(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int(stmt_, i);
  }
  bool IsNull(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  int64_t Integer(int i) const override { return sqlite3_column_int64(stmt_, i); }
  std::string Text(int i) const override { return ColumnText(i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::string IsoTime(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::unique_ptr<Records> Records::Open(const std::string& dir, bool read_only,
                                       std::string* error) {
  const std::string path = dir + "/" + kRecordsFile;
  if (read_only && ::access(path.c_str(), F_OK) != 0) {
    *error = path + ": no records yet (no station has run in " + dir + ")";
    return nullptr;
  }
  sqlite3* db = nullptr;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    *error = path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  int version = 0;
  {
    Statement s(db, "PRAGMA user_version");
    if (s && sqlite3_step(s.get()) == SQLITE_ROW) version = sqlite3_column_int(s.get(), 0);
  }
  std::unique_ptr<Records> records(new Records(db, version));
  constexpr int known = static_cast<int>(std::size(kUpgrades));
  if (version > known) {
    *error = path + ": records of a newer station (schema " + std::to_string(version) + ")";
    return nullptr;
  }
  if (read_only) {
    if (version == 0) {
      *error = path + ": no records yet";
      return nullptr;
    }
    return records;
  }
  // WAL: readers (records, yield) never block the running station, and a
  // commit is one append.
  if (!records->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error)) return nullptr;
  for (int v = version; v < known; ++v) {
    const std::string step = std::string("BEGIN IMMEDIATE;") + kUpgrades[v] +
                             "PRAGMA user_version=" + std::to_string(v + 1) + "; COMMIT;";
    if (!records->Exec(step.c_str(), error)) {
      std::string ignored;
      records->Exec("ROLLBACK", &ignored);
      return nullptr;
    }
  }
  records->version_ = known;
  return records;
}

Records::~Records() { sqlite3_close(db_); }

bool Records::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = std::string("records: ") + (message ? message : "failed");
  sqlite3_free(message);
  return false;
}

bool Records::Insert(RunRecord* run, std::string* error) {
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  Statement s(db_,
              "INSERT INTO runs (port, physical_id, interface_path, serial, identity, "
              "boot_version, result, failure_text, exit_code, signal, left_during_run, "
              "started_at, ended_at, started_ms, duration_ms, log_path, station, host) "
              "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  bool ok = static_cast<bool>(s);
  if (ok) {
    s.Int(1, run->port);
    s.Text(2, run->physical_id);
    s.Text(3, run->interface_path);
    s.Text(4, run->serial);
    s.Text(5, run->identity);
    s.Text(6, run->boot_version);
    s.Text(7, run->result);
    s.Text(8, run->failure_text);
    s.Maybe(9, run->exit_code);
    s.Maybe(10, run->signal);
    s.Int(11, run->left_during_run ? 1 : 0);
    s.Text(12, IsoTime(run->started_ms));
    s.Text(13, IsoTime(run->ended_ms));
    s.Int(14, run->started_ms);
    s.Int(15, run->ended_ms - run->started_ms);
    s.Text(16, run->log_path);
    s.Text(17, run->station);
    s.Text(18, run->host);
    ok = sqlite3_step(s.get()) == SQLITE_DONE;
  }
  if (ok) run->id = sqlite3_last_insert_rowid(db_);
  for (const FlashedPackage& p : run->packages) {
    if (!ok) break;
    Statement ps(db_, "INSERT INTO run_packages VALUES (?,?,?,?)");
    ok = static_cast<bool>(ps);
    if (!ok) break;
    ps.Int(1, run->id);
    ps.Int(2, p.slot);
    ps.Text(3, p.group);
    ps.Text(4, p.version);
    ok = sqlite3_step(ps.get()) == SQLITE_DONE;
  }
  if (!ok) {
    *error = std::string("records: ") + sqlite3_errmsg(db_);
    std::string ignored;
    Exec("ROLLBACK", &ignored);
    return false;
  }
  return Exec("COMMIT", error);
}

std::vector<RunRecord> Records::Since(int64_t since_ms, std::string* error) {
  return Select("started_ms >= ? ORDER BY id", {since_ms}, error);
}

std::vector<RunRecord> Records::Unsent(int limit, std::string* error) {
  return Select("sent = 0 ORDER BY id LIMIT ?", {limit}, error);
}

int64_t Records::CountUnsent() {
  Statement s(db_, "SELECT count(*) FROM runs WHERE sent = 0");
  return s && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

bool Records::MarkSent(const std::vector<int64_t>& ids, std::string* error) {
  if (ids.empty()) return true;
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  Statement s(db_, "UPDATE runs SET sent = 1 WHERE id = ?");
  bool ok = static_cast<bool>(s);
  for (size_t i = 0; ok && i < ids.size(); ++i) {
    sqlite3_reset(s.get());
    s.Int(1, ids[i]);
    ok = sqlite3_step(s.get()) == SQLITE_DONE;
  }
  if (!ok) {
    *error = std::string("records: ") + sqlite3_errmsg(db_);
    std::string ignored;
    Exec("ROLLBACK", &ignored);
    return false;
  }
  return Exec("COMMIT", error);
}

StatusOr<std::vector<RunRecord>> Records::NewestSince(int64_t since_ms, int limit) {
  // The index on started_ms holds the ids too: the newest are picked there
  // (keeping `limit` of them at a time), then only those runs are read.
  std::string error;
  auto runs = Select("id IN (SELECT id FROM runs INDEXED BY runs_started WHERE started_ms >= ?1 "
                     "ORDER BY id DESC LIMIT ?2) ORDER BY id",
                     {since_ms, limit}, &error);
  if (!error.empty()) return Status::Error(error);
  return runs;
}

Status Records::Query(const std::string& select, const std::vector<int64_t>& params,
                      const std::function<void(const RecordRow&)>& row) {
  Statement s(db_, select.c_str());
  if (!s) return Status::Error(std::string("records: ") + sqlite3_errmsg(db_));
  for (size_t i = 0; i < params.size(); ++i) s.Int(static_cast<int>(i + 1), params[i]);
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) row(s);
  if (step != SQLITE_DONE) return Status::Error(std::string("records: ") + sqlite3_errmsg(db_));
  return Status::Ok();
}

Status Records::InOneRead(const std::function<Status()>& reads) {
  std::string error;
  if (!Exec("BEGIN", &error)) return Status::Error(error);
  Status done = reads();
  if (!Exec("COMMIT", &error)) {
    std::string ignored;
    Exec("ROLLBACK", &ignored);
    if (done.ok()) return Status::Error(error);
  }
  return done;
}

std::vector<RunRecord> Records::Select(const std::string& where, const std::vector<int64_t>& values,
                                       std::string* error) {
  std::vector<RunRecord> out;
  std::map<int64_t, size_t> index;
  // A reader may meet a file a station of the first schema still writes.
  const char* who = version_ >= 2 ? "station, host" : "'', ''";
  Statement s(db_,
              ("SELECT id, port, physical_id, interface_path, serial, identity, boot_version, "
               "result, failure_text, exit_code, signal, left_during_run, started_ms, "
               "started_ms + duration_ms, log_path, " + std::string(who) +
               " FROM runs WHERE " + where).c_str());
  if (!s) {
    *error = std::string("records: ") + sqlite3_errmsg(db_);
    return out;
  }
  for (size_t i = 0; i < values.size(); ++i) s.Int(static_cast<int>(i + 1), values[i]);
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    RunRecord r;
    r.id = sqlite3_column_int64(s.get(), 0);
    r.port = sqlite3_column_int(s.get(), 1);
    r.physical_id = s.ColumnText(2);
    r.interface_path = s.ColumnText(3);
    r.serial = s.ColumnText(4);
    r.identity = s.ColumnText(5);
    r.boot_version = s.ColumnText(6);
    r.result = s.ColumnText(7);
    r.failure_text = s.ColumnText(8);
    r.exit_code = s.ColumnMaybe(9);
    r.signal = s.ColumnMaybe(10);
    r.left_during_run = sqlite3_column_int(s.get(), 11) != 0;
    r.started_ms = sqlite3_column_int64(s.get(), 12);
    r.ended_ms = sqlite3_column_int64(s.get(), 13);
    r.log_path = s.ColumnText(14);
    r.station = s.ColumnText(15);
    r.host = s.ColumnText(16);
    index[r.id] = out.size();
    out.push_back(std::move(r));
  }
  if (step != SQLITE_DONE) {
    *error = std::string("records: ") + sqlite3_errmsg(db_);
    return {};
  }
  if (out.empty()) return out;
  Statement p(db_,
              "SELECT run_id, slot, group_version, package_version FROM run_packages "
              "WHERE run_id BETWEEN ? AND ? ORDER BY rowid");
  if (p) {
    p.Int(1, out.front().id);
    p.Int(2, out.back().id);
    while (sqlite3_step(p.get()) == SQLITE_ROW) {
      auto it = index.find(sqlite3_column_int64(p.get(), 0));
      if (it == index.end()) continue;
      out[it->second].packages.push_back(
          {sqlite3_column_int(p.get(), 1), p.ColumnText(2), p.ColumnText(3)});
    }
  }
  return out;
}

}  // namespace station
