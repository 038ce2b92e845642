#include "station/records/records.h"

#include <sqlite3.h>
#include <unistd.h>

#include <map>

namespace station {
namespace {

// How long a connection waits for another writer's lock before it gives
// up, unless told never to wait.
constexpr int kBusyWaitMs = 5000;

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

// Version 3: each run's key, given by the station before its first
// attempt to store it, so that a run written again from the journal of
// runs waiting (a station killed after the commit, before it could clear
// the journal) is refused as one already there. Older runs have none.
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE runs ADD COLUMN run_key TEXT;
CREATE UNIQUE INDEX runs_run_key ON runs (run_key);
)sql";

// Version 4: what proves the bytes of a run, as the run columns
// "manifests" and "images" hold them. Older runs have none.
constexpr const char* kSchemaV4 = R"sql(
ALTER TABLE runs ADD COLUMN manifests TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN images TEXT NOT NULL DEFAULT '';
)sql";

// Version 5: a unit's attempts (retry_transient=), each naming the run key
// of its first. Older runs were first attempts; their key is their own.
constexpr const char* kSchemaV5 = R"sql(
ALTER TABLE runs ADD COLUMN attempt INTEGER NOT NULL DEFAULT 1;
ALTER TABLE runs ADD COLUMN first_run_key TEXT NOT NULL DEFAULT '';
UPDATE runs SET first_run_key = run_key WHERE run_key IS NOT NULL;
)sql";

// Version 6: the unit's scanned label, found by `records --label`. Older
// runs have none. And the runs by port: a starting station reads each
// port's last run without reading them all.
constexpr const char* kSchemaV6 = R"sql(
ALTER TABLE runs ADD COLUMN label TEXT NOT NULL DEFAULT '';
CREATE INDEX runs_label ON runs (label);
CREATE INDEX runs_port ON runs (port);
)sql";

// Version 7: whether the plant's MES has the run (mes_url=). Older runs
// count as not sent, as for the line's database: a station given an MES
// later hands over its history too.
constexpr const char* kSchemaV7 = R"sql(
ALTER TABLE runs ADD COLUMN mes_sent INTEGER NOT NULL DEFAULT 0;
CREATE INDEX runs_mes_unsent ON runs (id) WHERE mes_sent = 0;
)sql";

// Version 8: whether the station had power-cycled the unit's hub port.
constexpr const char* kSchemaV8 = R"sql(
ALTER TABLE runs ADD COLUMN power_cycled INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr const char* kUpgrades[] = {kSchemaV1, kSchemaV2, kSchemaV3, kSchemaV4,
                                     kSchemaV5, kSchemaV6, kSchemaV7, kSchemaV8};

static_assert(std::size(kUpgrades) == kRecordsSchemaVersion);

class Statement : public RecordRow {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  void Bind(int i, const ColumnValue& v) {
    if (const auto* n = std::get_if<int64_t>(&v)) {
      sqlite3_bind_int64(stmt_, i, *n);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(stmt_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  bool IsNull(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::string Text(int i) const override {
    const auto* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  int64_t Integer(int i) const override { return sqlite3_column_int64(stmt_, i); }
  ColumnValue Value(int i, RunColumn::Kind kind) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return {};
    return kind == RunColumn::kText ? ColumnValue(Text(i)) : ColumnValue(Integer(i));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

const std::string& InsertSql() {
  static const std::string sql = [] {
    std::string marks = "?";
    for (size_t i = 1; i < RunColumns().size(); ++i) marks += ",?";
    return "INSERT INTO runs (" + RunColumnNames(false) + ", run_key) VALUES (" + marks + ",?)";
  }();
  return sql;
}

// The mark a destination's copies keep.
const char* SentColumn(Outbox outbox) { return outbox == Outbox::kMes ? "mes_sent" : "sent"; }

// The file's version that has the run key.
constexpr int kRunKeySince = 3;

RunRecord ReadRun(const Statement& s, bool with_key) {
  RunRecord run;
  run.id = s.Integer(0);
  int i = 1;
  for (const RunColumn& c : RunColumns()) {
    if (c.set) c.set(run, s.Value(i++, c.kind));
  }
  if (with_key) run.run_key = s.Text(i);
  return run;
}

StatusOr<int> SchemaVersion(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return Status::Error(sqlite3_errmsg(db));
  return static_cast<int>(s.Integer(0));
}

}  // namespace

StatusOr<std::unique_ptr<Records>> Records::Open(const std::string& dir, RecordsAccess access) {
  const std::string path = dir + "/" + kRecordsFile;
  const bool write = access == RecordsAccess::kWrite;
  if (access == RecordsAccess::kRead && ::access(path.c_str(), F_OK) != 0) {
    return Status::Error(path + ": no records yet (no station has run in " + dir + ")");
  }
  sqlite3* db = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    Status error = Status::Error(path + ": " + (db ? sqlite3_errmsg(db) : "cannot open"));
    sqlite3_close(db);
    return error;
  }
  std::unique_ptr<Records> records(new Records(db, path));
  sqlite3_busy_timeout(db, kBusyWaitMs);
  // A file that is not a database opens; reading its version tells.
  const auto version = SchemaVersion(db);
  if (!version.ok()) return Status::Error(path + " cannot be read: " + version.status().message());
  records->version_ = *version;
  if (*version > kRecordsSchemaVersion) {
    return Status::Error(path + ": records of a newer station (schema " +
                         std::to_string(*version) + ")");
  }
  if (access == RecordsAccess::kRead && *version == 0) return Status::Error(path + ": no records yet");
  if (write) {
    if (Status upgraded = records->Upgrade(); !upgraded.ok()) return upgraded;
  }
  return records;
}

Records::~Records() { sqlite3_close(db_); }

void Records::NeverWait() { sqlite3_busy_timeout(db_, 0); }

StatusOr<std::vector<RunRecord>> ReadRuns(const std::string& dir, int64_t since_ms) {
  auto records = Records::Open(dir, RecordsAccess::kRead);
  if (!records.ok()) return records.status();
  return (*records)->Since(since_ms);
}

Status Records::Upgrade() {
  // WAL: readers (records, yield) never block the running station, and a
  // commit is one append.
  if (Status s = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !s.ok()) return s;
  for (int v = version_; v < kRecordsSchemaVersion; ++v) {
    const std::string step = kUpgrades[v] + std::string("PRAGMA user_version=") +
                             std::to_string(v + 1) + ";";
    Status done = InTransaction([&] { return Exec(step.c_str()); });
    if (!done.ok()) return done;
  }
  version_ = kRecordsSchemaVersion;
  return Status::Ok();
}

Status Records::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return Status::Ok();
  Status error = Status::Error(path_ + ": " + (message ? message : "failed"));
  sqlite3_free(message);
  return error;
}

Status Records::LastError() const { return Status::Error(path_ + ": " + sqlite3_errmsg(db_)); }

template <typename Step>
Status Records::InTransaction(Step step) {
  if (Status begun = Exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  Status done = step();
  if (!done.ok()) {
    // The step's failure is the reason. A ROLLBACK that fails finds the
    // transaction already ended by SQLite itself (a full disk, say).
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
  }
  return Exec("COMMIT");
}

Status Records::Insert(RunRecord* run) {
  Status stored = InTransaction([&] { return InsertRun(run); });
  if (!stored.ok()) run->id = 0;
  return stored;
}

Status Records::InsertRun(RunRecord* run) {
  if (!run->run_key.empty()) {
    Statement known(db_, "SELECT id FROM runs WHERE run_key = ?");
    if (!known) return LastError();
    known.Bind(1, run->run_key);
    const int step = sqlite3_step(known.get());
    if (step == SQLITE_ROW) {
      run->id = known.Integer(0);
      return Status::Ok();
    }
    if (step != SQLITE_DONE) return LastError();
  }
  Statement s(db_, InsertSql());
  if (!s) return LastError();
  int i = 1;
  for (const RunColumn& c : RunColumns()) s.Bind(i++, c.get(*run));
  s.Bind(i, run->run_key.empty() ? ColumnValue() : ColumnValue(run->run_key));
  if (sqlite3_step(s.get()) != SQLITE_DONE) return LastError();
  run->id = sqlite3_last_insert_rowid(db_);
  Statement p(db_, "INSERT INTO run_packages VALUES (?,?,?,?)");
  if (!p) return LastError();
  for (const FlashedPackage& package : run->packages) {
    sqlite3_reset(p.get());
    p.Bind(1, run->id);
    p.Bind(2, int64_t{package.slot});
    p.Bind(3, package.group);
    p.Bind(4, package.version);
    if (sqlite3_step(p.get()) != SQLITE_DONE) return LastError();
  }
  return Status::Ok();
}

StatusOr<std::vector<RunRecord>> Records::Since(int64_t since_ms) {
  return Select("started_ms >= ? ORDER BY id", {since_ms});
}

StatusOr<std::vector<RunRecord>> Records::LastOfEachPort(int ports) {
  // One look into the index per port, however many runs there are.
  return Select(
      "id IN (WITH RECURSIVE p(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM p WHERE n < ?) "
      "SELECT (SELECT max(id) FROM runs WHERE port = n) FROM p) ORDER BY port",
      {ports});
}

StatusOr<std::vector<RunRecord>> Records::Unsent(int limit, Outbox outbox) {
  return Select(std::string(SentColumn(outbox)) + " = 0 ORDER BY id LIMIT ?", {limit});
}

StatusOr<int64_t> Records::CountUnsent(Outbox outbox) {
  Statement s(db_, std::string("SELECT count(*) FROM runs WHERE ") + SentColumn(outbox) + " = 0");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return LastError();
  return s.Integer(0);
}

Status Records::MarkSent(const std::vector<int64_t>& ids, Outbox outbox) {
  if (ids.empty()) return Status::Ok();
  return InTransaction([&] {
    Statement s(db_, std::string("UPDATE runs SET ") + SentColumn(outbox) + " = 1 WHERE id = ?");
    if (!s) return LastError();
    for (int64_t id : ids) {
      sqlite3_reset(s.get());
      s.Bind(1, id);
      if (sqlite3_step(s.get()) != SQLITE_DONE) return LastError();
    }
    return Status::Ok();
  });
}

StatusOr<std::vector<RunRecord>> Records::NewestSince(int64_t since_ms, int limit) {
  // The index on started_ms holds the ids too: the newest are picked there
  // (keeping `limit` of them at a time), then only those runs are read.
  return Select("id IN (SELECT id FROM runs INDEXED BY runs_started WHERE started_ms >= ?1 "
                "ORDER BY id DESC LIMIT ?2) ORDER BY id",
                {since_ms, limit});
}

Status Records::Query(const std::string& select, const std::vector<int64_t>& params,
                      const std::function<void(const RecordRow&)>& row) {
  Statement s(db_, select);
  if (!s) return LastError();
  for (size_t i = 0; i < params.size(); ++i) s.Bind(static_cast<int>(i + 1), params[i]);
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) row(s);
  if (step != SQLITE_DONE) return LastError();
  return Status::Ok();
}

Status Records::InOneRead(const std::function<Status()>& reads) {
  if (Status begun = Exec("BEGIN"); !begun.ok()) return begun;
  Status done = reads();
  if (Status ended = Exec("COMMIT"); !ended.ok()) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (done.ok()) return ended;
  }
  return done;
}

StatusOr<std::vector<RunRecord>> Records::Select(const std::string& where,
                                                 const std::vector<int64_t>& values) {
  const bool with_key = version_ >= kRunKeySince;
  Statement s(db_, "SELECT id, " + RunColumnNames(true, version_) + (with_key ? ", run_key" : "") +
                       " FROM runs WHERE " + where);
  if (!s) return LastError();
  for (size_t i = 0; i < values.size(); ++i) s.Bind(static_cast<int>(i + 1), values[i]);
  std::vector<RunRecord> runs;
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) runs.push_back(ReadRun(s, with_key));
  if (step != SQLITE_DONE) return LastError();
  if (Status packages = AddPackages(&runs); !packages.ok()) return packages;
  return runs;
}

// The packages of `runs` (ids increasing), in the order they were stored.
Status Records::AddPackages(std::vector<RunRecord>* runs) {
  if (runs->empty()) return Status::Ok();
  std::map<int64_t, size_t> index;
  for (size_t i = 0; i < runs->size(); ++i) index[(*runs)[i].id] = i;
  Statement p(db_,
              "SELECT run_id, slot, group_version, package_version FROM run_packages "
              "WHERE run_id BETWEEN ? AND ? ORDER BY rowid");
  if (!p) return LastError();
  p.Bind(1, runs->front().id);
  p.Bind(2, runs->back().id);
  int step;
  while ((step = sqlite3_step(p.get())) == SQLITE_ROW) {
    auto it = index.find(p.Integer(0));
    if (it == index.end()) continue;
    (*runs)[it->second].packages.push_back(
        {static_cast<int>(p.Integer(1)), p.Text(2), p.Text(3)});
  }
  if (step != SQLITE_DONE) return LastError();
  return Status::Ok();
}

}  // namespace station
