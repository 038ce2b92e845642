/*
 * Keeps zip packages in a Postgres database as rows of chunks, beside a set that says which
 * package fills which slot for which stations. Publishing and retiring each run as one
 * transaction: take the lock, change the set, drop packages that no row names, notify, commit. For
 * a station, SetFor reduces the entries ReadPackageSet returns to one package per slot, SetDigest
 * condenses that choice to a short string, and DownloadPackage fetches the bytes and checks them.
 * Heartbeats and rollout reports are written here too, and ReadStations turns the heartbeats into
 * a list with an online flag. Failures come back as a Status.
 */
#include "station/line/line_store.h"

#include <fnmatch.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/byte_order.h"
#include "station/packages/packages.h"
#include "station/signing/sha256.h"

namespace station {
namespace {

// Taken by every publish and retire, so that two publishers change the set
// one after the other.
constexpr const char* kPublishLock = "SELECT pg_advisory_xact_lock(4841237302)";
// Rows of the set that no station can use any more take their packages
// with them; a station mid-download reads on in its query's snapshot, and
// the notification has it look at the set again.
constexpr const char* kDropUnused =
    "DELETE FROM line_packages p WHERE NOT EXISTS "
    "(SELECT 1 FROM line_package_set s WHERE s.package = p.sha256)";

// BEGIN ... COMMIT, rolled back unless Commit was called.
class Transaction {
 public:
  explicit Transaction(LineConnection& db) : db_(db) {}
  // An early return builds its Status before this destructor runs, so the error text is taken
  // before ROLLBACK is sent on the same connection.
  ~Transaction() {
    if (open_) PgResult rollback(db_.Exec("ROLLBACK"));
  }
  Status Begin(const std::string& what) {
    // If BEGIN fails, open_ stays false and no ROLLBACK is sent for a transaction that never
    // started.
    open_ = db_.Exec("BEGIN").Ok();
    return open_ ? Status::Ok() : db_.Error(what);
  }
  // Call this only when every statement succeeded: Postgres answers COMMIT in a failed transaction
  // by rolling back, without reporting an error. The callers therefore return at the first failed
  // statement.
  Status Commit(const std::string& what) {
    open_ = false;
    return db_.Exec("COMMIT").Ok() ? Status::Ok() : db_.Error(what);
  }

 private:
  LineConnection& db_;
  bool open_ = false;
};

// Called inside the transaction, because Postgres delivers a notification only at commit.
// Listeners thus find the new set already visible, and a rollback tells them nothing.
Status Notify(LineConnection& db, const std::string& what) {
  return db.Run(std::string("NOTIFY ") + kLineChannel, what);
}

// Stores the zip's chunks, hashing them as they go; Ok only when the bytes
// sent are `sha256`.
Status StoreChunks(LineConnection& db, const std::string& zip_path, const LinePackage& package,
                   int64_t* chunks) {
  // The deleter closes the file on every return path; unique_ptr doesn't call it for a null
  // pointer, so a failed open is fine.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(zip_path.c_str(), "rb"), &std::fclose);
  if (!f) return Status::Error("cannot open " + zip_path);
  signing::Sha256 hash;
  std::string buffer(kLinePackageChunk, '\0');
  int64_t seq = 0, size = 0;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
    // fread returns 0 both at the end of the file and on a read error; the ferror check after the
    // loop tells them apart.
    if (n == 0) break;
    hash.Update(buffer.data(), n);
    size += static_cast<int64_t>(n);
    // Chunks are numbered from 0 without gaps, which DownloadPackage relies on. A file of two and
    // a half buffers gives seq 0, 1 and 2 and a count of 3, the last chunk being shorter.
    PgResult r = db.Exec("INSERT INTO line_package_chunks (package, seq, data) VALUES ($1, $2, $3)",
                         {package.sha256, std::to_string(seq++), std::string(buffer.data(), n)}, 2);
    if (!r.Ok()) return db.Error("cannot store " + zip_path);
  }
  if (std::ferror(f.get())) return Status::Error("cannot read " + zip_path);
  // By now the chunks are already inserted. "Nothing stored" holds because the caller returns on
  // this error and its Transaction rolls them back, so this must run inside a transaction.
  if (signing::HexDigest(hash.Finish()) != package.sha256 || size != package.size) {
    return Status::Error(zip_path + " changed while it was published: nothing stored");
  }
  *chunks = seq;
  return Status::Ok();
}

}  // namespace

// Picks one package per slot for a station: of the entries whose pattern matches the caption, the
// one with the highest order wins, however specific its pattern is. Say slot 3 has "*" with order
// 100 and "L1*" with order 200: caption "L1-02" gets the second, "L2-01" the first. A slot with no
// matching entry is absent from the result.
StationSet SetFor(const std::vector<SetEntry>& entries, const std::string& caption) {
  StationSet set;
  std::map<int, int64_t> order;
  for (const SetEntry& e : entries) {
    // With flags 0, "*" also matches slashes and leading dots. A result other than 0 means no
    // match or an error, and the entry is passed over in both cases.
    if (::fnmatch(e.stations.c_str(), caption.c_str(), 0) != 0) continue;
    auto it = order.find(e.slot);
    // Only a strictly newer winner is kept, so of two entries with equal order the later one in
    // the vector wins.
    if (it != order.end() && it->second > e.order) continue;
    order[e.slot] = e.order;
    set[e.slot] = e.package;
  }
  return set;
}

std::string SetDigest(const StationSet& set) {
  // An empty set gets an empty digest rather than the hash of empty text, and ShortDigest shows
  // that as "(none)".
  if (set.empty()) return "";
  std::string text;
  // One "slot package" line per entry, so moving a package to another slot changes the digest as
  // much as replacing it does.
  for (const auto& [slot, package] : set) text += std::to_string(slot) + " " + package + "\n";
  return signing::HexDigest(signing::Sha256Of(text));
}

std::string ShortDigest(const std::string& digest) {
  return digest.empty() ? "(none)" : digest.substr(0, 12);
}

Status PublishPackage(LineConnection& db, const std::string& zip_path, const LinePackage& package,
                      int slot, const std::string& stations) {
  const std::string what = "cannot publish " + zip_path;
  Transaction tx(db);
  if (Status begun = tx.Begin(what); !begun) return begun;
  // The lock is held until the transaction ends. Taking it before the lookup below means no other
  // publisher can add or drop the package between that check and the rows that depend on it.
  if (Status locked = db.Run(kPublishLock, what); !locked) return locked;
  PgResult stored = db.Exec("SELECT 1 FROM line_packages WHERE sha256 = $1", {package.sha256});
  if (!stored.Ok()) return db.Error(what);
  // A package already stored is not sent again: publishing the same zip for another slot or
  // pattern only adds a row to the set.
  if (stored.Rows() == 0) {
    // The row first, with its chunk count set once they are in: the
    // chunks refer to it.
    PgResult row = db.Exec(
        "INSERT INTO line_packages (sha256, name, size, chunks, manifest_sha256, signer, "
        "trusted_comment) VALUES ($1, $2, $3, 0, $4, $5, $6)",
        {package.sha256, ValidUtf8(package.name), std::to_string(package.size),
         package.manifest_sha256, package.signer, ValidUtf8(package.trusted_comment)});
    if (!row.Ok()) return db.Error(what);
    int64_t chunks = 0;
    if (Status sent = StoreChunks(db, zip_path, package, &chunks); !sent) return sent;
    PgResult counted = db.Exec("UPDATE line_packages SET chunks = $2 WHERE sha256 = $1",
                               {package.sha256, std::to_string(chunks)});
    if (!counted.Ok()) return db.Error(what);
  }
  // Slot and pattern together are the key, so publishing again under both replaces the package.
  // The update uses clock_timestamp() because now() is the time the transaction began, which may
  // lie before the wait for the lock; SetFor's choice depends on these times following the real
  // order.
  PgResult set = db.Exec(
      "INSERT INTO line_package_set (slot, stations, package) VALUES ($1, $2, $3) "
      "ON CONFLICT (slot, stations) DO UPDATE SET package = EXCLUDED.package, "
      "published_at = clock_timestamp(), published_by = current_user",
      {std::to_string(slot), ValidUtf8(stations), package.sha256});
  if (!set.Ok()) return db.Error(what);
  // Must come after the change to the set: only then has a package just replaced lost its last
  // reference, and the new one gained its first.
  if (Status dropped = db.Run(kDropUnused, what); !dropped) return dropped;
  if (Status told = Notify(db, what); !told) return told;
  return tx.Commit(what);
}

// Removes the row with exactly this pattern text, not the rows whose pattern would match a
// station. The text goes through ValidUtf8 as it does when publishing, so the same argument finds
// the same row.
Status RetirePackage(LineConnection& db, int slot, const std::string& stations) {
  const std::string what = "cannot retire slot " + std::to_string(slot);
  Transaction tx(db);
  if (Status begun = tx.Begin(what); !begun) return begun;
  if (Status locked = db.Run(kPublishLock, what); !locked) return locked;
  PgResult gone = db.Exec("DELETE FROM line_package_set WHERE slot = $1 AND stations = $2",
                          {std::to_string(slot), ValidUtf8(stations)});
  if (!gone.Ok()) return db.Error(what);
  // Nothing deleted is reported as an error, and returning here rolls back without notifying the
  // stations.
  if (gone.Affected() == 0) {
    return Status::Error("the package set has no slot " + std::to_string(slot) + " for stations '" +
                         stations + "'");
  }
  if (Status dropped = db.Run(kDropUnused, what); !dropped) return dropped;
  if (Status told = Notify(db, what); !told) return told;
  return tx.Commit(what);
}

StatusOr<std::vector<SetEntry>> ReadPackageSet(LineConnection& db) {
  // The publishing time becomes whole microseconds since the epoch, so that SetFor can compare
  // entries as plain integers.
  PgResult r = db.Exec(
      "SELECT slot, stations, package, "
      "(extract(epoch FROM published_at) * 1000000)::bigint FROM line_package_set "
      "ORDER BY slot, published_at");
  if (!r.Ok()) return db.Error("cannot read the package set");
  std::vector<SetEntry> entries;
  for (int i = 0; i < r.Rows(); ++i) {
    SetEntry e{static_cast<int>(r.Int(i, 0)), r.Text(i, 1), r.Text(i, 2), r.Int(i, 3)};
    // A station names files and folders after them: a row written by
    // other hands than `line publish` must not lead it elsewhere.
    const auto digest = signing::ParseHexDigest(e.package);
    // Encoding the parsed digest again and comparing accepts only the one spelling HexDigest
    // writes; the same digest in upper case is refused. A single bad row fails the whole read
    // instead of being skipped, so no station works from part of a set.
    if (e.slot < kFirstSlot || e.slot > kLastSlot || !digest ||
        signing::HexDigest(*digest) != e.package) {
      return Status::Error("the package set's row for slot " + r.Text(i, 0) +
                           " is not one line publish writes (a slot from " +
                           std::to_string(kFirstSlot) + " to " + std::to_string(kLastSlot) +
                           ", a package's SHA-256 in lower-case hex)");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

StatusOr<std::map<std::string, LinePackage>> ReadPackages(LineConnection& db) {
  PgResult r = db.Exec(
      "SELECT sha256, name, size, manifest_sha256, signer, trusted_comment FROM line_packages");
  if (!r.Ok()) return db.Error("cannot read the packages");
  std::map<std::string, LinePackage> packages;
  for (int i = 0; i < r.Rows(); ++i) {
    // The braces fill LinePackage by position, so the SELECT's columns and its members must stay
    // in the same order.
    packages[r.Text(i, 0)] = {r.Text(i, 0), r.Text(i, 1), r.Int(i, 2),
                              r.Text(i, 3), r.Text(i, 4), r.Text(i, 5)};
  }
  return packages;
}

StatusOr<std::string> LineSetting(LineConnection& db, const std::string& name,
                                  const std::string& fallback) {
  PgResult r = db.Exec("SELECT value FROM line_settings WHERE name = $1", {name});
  if (!r.Ok()) return db.Error("cannot read the line's settings");
  // The fallback stands in only for a missing row. A stored empty value is returned as it is, and
  // a failed query is an error.
  return r.Rows() ? r.Text(0, 0) : fallback;
}

Status DownloadPackage(FileSystem& fs, LineConnection& db, const std::string& sha256,
                       const std::string& path) {
  const std::string what = "cannot download package " + sha256;
  PgResult info = db.Exec("SELECT size, chunks FROM line_packages WHERE sha256 = $1", {sha256});
  if (!info.Ok()) return db.Error(what);
  if (info.Rows() == 0) return Status::Error(what + ": no longer stored");
  // Read by a separate query, so the package may be dropped before the chunks are fetched. The
  // count is compared at the end to notice that: no rows at all would leave seq at 0.
  const int64_t size = info.Int(0, 0), chunks = info.Int(0, 1);
  StatusOr<std::unique_ptr<NewFile>> file = fs.CreateNewFile(path);
  if (!file.ok()) return file.status();
  // One query whose rows come one at a time as the server reads them: the
  // server reads the next chunk while this one is hashed and written, and
  // only a chunk or two is ever in memory (the socket holds the server
  // back). One snapshot also sees the package whole, or not at all.
  const char* values[] = {sha256.c_str()};
  Status status = Status::Ok();
  // Single-row mode has to be chosen right after sending and before the first PQgetResult. The
  // binary result delivers the chunk bytes as they are, without text escaping.
  if (!PQsendQueryParams(db.get(),
                         "SELECT seq, data FROM line_package_chunks WHERE package = $1 "
                         "ORDER BY seq",
                         1, nullptr, values, nullptr, nullptr, /*binary result=*/1) ||
      !PQsetSingleRowMode(db.get())) {
    status = db.Error(what);
  }
  signing::Sha256 hash;
  int64_t written = 0, seq = 0;
  bool cancelled = false;
  // Every result is taken, also after a failure, so that the connection is
  // ready for the next query; a failure here stops the server's sending.
  while (PGresult* raw = PQgetResult(db.get())) {
    PgResult part(raw);
    // Keeps the first error: what follows it, including the server's reply to the cancel, is read
    // and dropped.
    if (!status.ok()) continue;
    const ExecStatusType kind = PQresultStatus(raw);
    // In single-row mode a result without rows closes a successful query. With chunks at 3, rows
    // 0, 1 and 2 leave seq at 3 and pass.
    if (kind == PGRES_TUPLES_OK) {
      if (seq != chunks) status = Status::Error(what + ": chunks missing (it is being replaced?)");
      continue;
    }
    // Neither a row nor the normal end means the query itself failed, so there is nothing left to
    // cancel.
    if (kind != PGRES_SINGLE_TUPLE) {
      status = db.Error(what);
      continue;
    }
    // seq is an integer: 4 bytes, most significant first.
    if (PQgetlength(raw, 0, 0) != 4 ||
        static_cast<int64_t>(platform::GetBe(PQgetvalue(raw, 0, 0), 4)) != seq++) {
      status = Status::Error(what + ": chunks missing (it is being replaced?)");
    } else {
      const std::string_view data(PQgetvalue(raw, 0, 1), PQgetlength(raw, 0, 1));
      hash.Update(data.data(), data.size());
      written += static_cast<int64_t>(data.size());
      status = (*file)->Append(data);
    }
    if (!status.ok() && !cancelled) {
      cancelled = true;
      // PQcancel only asks the server to stop; rows already on their way still arrive, so the loop
      // runs on until PQgetResult returns null.
      if (PGcancel* cancel = PQgetCancel(db.get())) {
        char ignored[256];
        PQcancel(cancel, ignored, sizeof ignored);
        PQfreeCancel(cancel);
      }
    }
  }
  // The file is closed in every case, but a close error counts only if nothing failed earlier.
  if (Status closed = (*file)->Close(); status.ok()) status = closed;
  if (status.ok() && (written != size || signing::HexDigest(hash.Finish()) != sha256)) {
    status = Status::Error(what + ": the stored bytes are not the package's (size or SHA-256)");
  }
  if (!status.ok()) {
    // No partial or unverified file is left under path for a caller to pick up. If removing it
    // fails, that is only logged, and the caller still gets the download's own error.
    if (Status removed = fs.RemoveAll(path); !removed) {
      fs.OutputDebugString("hollowstave: " + removed.message());
    }
  }
  return status;
}

// Keeps one row per station and host, overwritten by each beat. The time is the database server's,
// as in ReadStations, so a wrong clock on a station doesn't affect whether it counts as online.
Status SendHeartbeat(LineConnection& db, const Heartbeat& b) {
  PgResult r = db.Exec(
      "INSERT INTO line_stations (station, host, version, set_digest, ports, busy_ports, "
      "pending_records, rollout, last_seen) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now()) "
      "ON CONFLICT (station, host) DO UPDATE SET version = EXCLUDED.version, "
      "set_digest = EXCLUDED.set_digest, ports = EXCLUDED.ports, "
      "busy_ports = EXCLUDED.busy_ports, pending_records = EXCLUDED.pending_records, "
      "rollout = EXCLUDED.rollout, last_seen = now()",
      {ValidUtf8(b.station), ValidUtf8(b.host), ValidUtf8(b.version), b.set_digest,
       std::to_string(b.ports), std::to_string(b.busy_ports), std::to_string(b.pending_records),
       ValidUtf8(b.rollout)});
  return r.Ok() ? Status::Ok() : db.Error("cannot send the heartbeat");
}

Status ReportRollout(LineConnection& db, const std::string& station, const std::string& host,
                     const std::string& set_digest, bool ok, const std::string& text) {
  // A plain insert, unlike the heartbeat: each report adds a row and earlier ones are kept.
  PgResult r = db.Exec(
      "INSERT INTO line_rollouts (station, host, set_digest, ok, text) VALUES ($1, $2, $3, $4, $5)",
      {ValidUtf8(station), ValidUtf8(host), set_digest, ok ? "true" : "false", ValidUtf8(text)});
  return r.Ok() ? Status::Ok() : db.Error("cannot report the rollout");
}

StatusOr<std::vector<StationRow>> ReadStations(LineConnection& db) {
  // The server works out the online flag against its own clock. The comparison is strict, so a
  // station last seen exactly kLineOfflineSeconds ago is already offline.
  PgResult r = db.Exec(
      "SELECT station, host, version, set_digest, ports, busy_ports, pending_records, rollout, "
      "now() - last_seen < make_interval(secs => " +
      std::to_string(kLineOfflineSeconds) +
      "), "
      "to_char(last_seen AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
      "FROM line_stations ORDER BY station, host");
  if (!r.Ok()) return db.Error("cannot read the stations");
  std::vector<StationRow> rows;
  for (int i = 0; i < r.Rows(); ++i) {
    StationRow row;
    row.beat = {r.Text(i, 0),
                r.Text(i, 1),
                r.Text(i, 2),
                r.Text(i, 3),
                static_cast<int>(r.Int(i, 4)),
                static_cast<int>(r.Int(i, 5)),
                r.Int(i, 6),
                r.Text(i, 7)};
    // Postgres writes a true boolean as "t" in text results.
    row.online = r.Text(i, 8) == "t";
    row.last_seen = r.Text(i, 9);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace station
