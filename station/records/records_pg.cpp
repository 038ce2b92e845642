/*
 * Writes runs to the line's runs and run_packages tables through libpq and reads them back as
 * RunRecords. Writing turns a run into text parameters for one prebuilt statement, whose
 * placeholders must keep the order in which Send fills them; SendAll wraps several such statements
 * in a transaction. Reading makes two queries with one shared condition and joins packages to
 * their runs in memory. Both directions walk RunColumns(), so the order of that list ties the SQL
 * to the record's fields.
 */
#include "station/records/records_pg.h"

#include "station/common/db_uri.h"
#include "station/records/line_connection.h"

#include <libpq-fe.h>

#include <map>
#include <optional>
#include <vector>

namespace station {
namespace {

// One statement, so one transaction: the run and its packages, or nothing
// when the run is already there. $1 is the local id, then the run columns,
// then the packages as three arrays.
const std::string& InsertSql() {
  // Built once, on first use. With 3 run columns, $1 is the local id, $2 to $4 are the columns,
  // and the arrays take $5, $6 and $7.
  static const std::string sql = [] {
    int n = 1;
    std::string values = "$1";
    for (size_t i = 0; i < RunColumns().size(); ++i) values += ",$" + std::to_string(++n);
    // On a conflict RETURNING gives no row, so r is empty and the join with unnest adds no
    // packages either. A run without packages is still stored, because PostgreSQL carries out the
    // insert in WITH whatever the outer statement selects.
    return "WITH r AS (INSERT INTO runs (local_id, " + RunColumnNames(false) + ") VALUES (" +
           values + ") ON CONFLICT (station, host, local_id) DO NOTHING RETURNING id) "
           "INSERT INTO run_packages (run_id, slot, group_version, package_version) "
           "SELECT r.id, p.slot, p.g, p.v FROM r, unnest($" + std::to_string(n + 1) +
           "::integer[], $" + std::to_string(n + 2) + "::text[], $" + std::to_string(n + 3) +
           "::text[]) AS p(slot, g, v)";
  }();
  return sql;
}

ColumnValue ValueOf(const PgResult& r, int row, int col, RunColumn::Kind kind) {
  // NULL is caught first, so it does not turn into 0 or an empty text.
  if (r.IsNull(row, col)) return {};
  return kind == RunColumn::kText ? ColumnValue(r.Text(row, col)) : ColumnValue(r.Int(row, col));
}

// Quotes one element of a PostgreSQL array literal: a"b becomes "a\"b". Inside the quotes commas,
// braces, an empty text and the word NULL are plain data.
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
  if (const auto* s = std::get_if<std::string>(&v)) return ValidUtf8(*s);
  return std::nullopt;
}

}  // namespace

StatusOr<std::unique_ptr<LineRecords>> LineRecords::Connect(const std::string& uri) {
  auto conn = LineConnection::Connect(uri);
  if (!conn.ok()) return conn.status();
  return std::unique_ptr<LineRecords>(new LineRecords(std::move(*conn)));
}

LineRecords::~LineRecords() = default;

StatusOr<std::vector<RunRecord>> ReadLineRuns(const std::string& uri, int64_t since_ms,
                                              const std::string& serial) {
  auto db = LineRecords::Connect(uri);
  if (!db.ok()) return db.status();
  return (*db)->Since(since_ms, serial);
}

Status LineRecords::Send(const RunRecord& run) {
  std::string slots = "{", groups = "{", versions = "{";
  for (const FlashedPackage& p : run.packages) {
    // Slots holds only its opening brace before the first package, so the size test leaves out the
    // first comma. Slots 0 and 1 give {0,1}; no packages give {}.
    const char* sep = slots.size() > 1 ? "," : "";
    slots += sep + std::to_string(p.slot);
    groups += sep + ArrayItem(ValidUtf8(p.group));
    versions += sep + ArrayItem(ValidUtf8(p.version));
  }
  std::vector<std::optional<std::string>> params = {std::to_string(run.id)};
  for (const RunColumn& c : RunColumns()) params.push_back(Param(c.get(run)));
  for (std::string* array : {&slots, &groups, &versions}) params.push_back(*array + "}");
  // These pointers look into the strings of params, which must stay unchanged until the call
  // returns. A null pointer is sent as SQL NULL.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Without given types the server infers them from the statement, and text parameters need no
  // lengths. The last 0 asks for results as text.
  PgResult r(PQexecParams(conn_->get(), InsertSql().c_str(), static_cast<int>(values.size()),
                          nullptr, values.data(), nullptr, nullptr, 0));
  return r.Ok() ? Status::Ok() : conn_->Error("cannot store a run");
}

Status LineRecords::SendAll(const std::vector<RunRecord>& runs) {
  // A single statement is already a transaction, so one run saves the BEGIN and COMMIT round
  // trips.
  if (runs.size() == 1) return Send(runs[0]);
  PgResult begin(PQexec(conn_->get(), "BEGIN"));
  if (!begin.Ok()) return conn_->Error("cannot store runs");
  for (const RunRecord& run : runs) {
    if (Status sent = Send(run); !sent.ok()) {
      // Ends the failed transaction so that the connection can be used again. The reason was put
      // in sent beforehand, so the rollback does not replace it.
      PgResult rollback(PQexec(conn_->get(), "ROLLBACK"));
      return sent;
    }
  }
  PgResult commit(PQexec(conn_->get(), "COMMIT"));
  return commit.Ok() ? Status::Ok() : conn_->Error("cannot store runs");
}

StatusOr<std::vector<RunRecord>> LineRecords::Since(int64_t since_ms, const std::string& serial) {
  return ReadRunsSince(*conn_, since_ms, serial);
}

StatusOr<std::vector<RunRecord>> ReadRunsSince(LineConnection& db, int64_t since_ms,
                                               const std::string& serial, int64_t after_id) {
  const std::string since = std::to_string(since_ms);
  // An empty serial makes the second test true for all units. Ids must be greater than $3, so 0
  // leaves out no run numbered from 1.
  const std::string which =
      "started_ms >= $1::bigint AND ($2 = '' OR serial = $2) AND id > $3::bigint";
  const std::vector<PgParam> params = {since, ValidUtf8(serial), std::to_string(after_id)};
  PgResult runs = db.Exec("SELECT id, " + RunColumnNames(true) + " FROM runs WHERE " + which +
                                  " ORDER BY started_ms, id",
                              params);
  PgResult packages = db.Exec(
      "SELECT run_id, slot, group_version, package_version FROM run_packages WHERE run_id IN "
      "(SELECT id FROM runs WHERE " +
          which + ") ORDER BY run_id, slot",
      params);
  if (!runs.Ok() || !packages.Ok()) return db.Error("cannot read the runs");
  std::vector<RunRecord> out;
  // Maps a run's id to its position in out; positions stay valid while the vector grows, pointers
  // would not.
  std::map<int64_t, size_t> index;
  for (int i = 0; i < runs.Rows(); ++i) {
    RunRecord r;
    r.id = runs.Int(i, 0);
    int col = 1;
    for (const RunColumn& c : RunColumns()) {
      // Columns without a setter are not read, and col moves on only for those that have one, so
      // the names selected by RunColumnNames(true) must be exactly these, in this order.
      if (c.set) c.set(r, ValueOf(runs, i, col++, c.kind));
    }
    index[r.id] = out.size();
    out.push_back(std::move(r));
  }
  for (int i = 0; i < packages.Rows(); ++i) {
    auto it = index.find(packages.Int(i, 0));
    // The two queries are separate statements, so a run stored between them can show up here with
    // packages only; those are dropped.
    if (it == index.end()) continue;
    out[it->second].packages.push_back({static_cast<int>(packages.Int(i, 1)),
                                        packages.Text(i, 2), packages.Text(i, 3)});
  }
  return out;
}

}  // namespace station
