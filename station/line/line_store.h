// line/: the firmware of a whole production line in its PostgreSQL
// database: the packages stored once (in chunks), the package set (which
// package goes into which slot of which stations), the stations' heartbeats
// and their rollout reports, what `line publish`, `line retire` and `line
// status` do, a station's rollout (line_sync.h) and the line view's figures
// (line_view.h). It may include common/, signing/, records/ (the line's
// connection and schema) and packages/; run/ and cli/ include it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/status.h"
#include "station/records/line_connection.h"

namespace station {

// A package travels in rows of this many bytes: each row a value libpq and
// the server handle without strain, and a download holds a few of them.
inline constexpr size_t kLinePackageChunk = size_t{1} << 20;

// A station unseen for this long shows offline; it beats every few seconds.
inline constexpr int kLineOfflineSeconds = 15;

// One row of the package set: `package` (its SHA-256) goes into `slot` of
// every station whose caption matches `stations` (a shell pattern: `*`,
// `?`, `[...]`). `order` grows with each publish: where several rows of a
// slot match a station, the latest wins.
struct SetEntry {
  int slot = 0;
  std::string stations;
  std::string package;
  int64_t order = 0;
};

// Slot -> package (SHA-256) for a station of `caption`.
using StationSet = std::map<int, std::string>;
StationSet SetFor(const std::vector<SetEntry>& entries, const std::string& caption);
// The digest that names a station's set, the same for the published set and
// the installed one: hex SHA-256 over "SLOT SHA256\n" lines in slot order;
// "" for no package.
std::string SetDigest(const StationSet& set);
// A digest's first 12 hex digits, as a person reads it; "(none)" for "".
std::string ShortDigest(const std::string& digest);

// A stored package, as `line publish` describes it.
struct LinePackage {
  std::string sha256;  // of the zip
  std::string name;    // the zip's file name
  int64_t size = 0;
  std::string manifest_sha256;  // empty when unsigned
  std::string signer;           // key id, empty when unsigned
  std::string trusted_comment;
};

// Stores the zip (once: a package already stored is not sent again),
// points `slot` of the stations matching `stations` at it, drops packages
// no row names any more and notifies the stations, in one transaction.
// Fails, storing nothing, when the zip's bytes are not `package.sha256`
// (changed since it was checked).
Status PublishPackage(LineConnection& db, const std::string& zip_path, const LinePackage& package,
                      int slot, const std::string& stations);
// Takes the row (slot, stations) out of the set, drops packages no row
// names any more and notifies the stations, in one transaction. Fails when
// there is no such row.
Status RetirePackage(LineConnection& db, int slot, const std::string& stations);

StatusOr<std::vector<SetEntry>> ReadPackageSet(LineConnection& db);
// The stored packages by SHA-256.
StatusOr<std::map<std::string, LinePackage>> ReadPackages(LineConnection& db);
// A line setting (table line_settings), `fallback` when unset.
StatusOr<std::string> LineSetting(LineConnection& db, const std::string& name,
                                  const std::string& fallback);

// Writes the stored package `sha256` to `path` (a new file, flushed) and
// checks its size and digest; the file is removed on failure.
Status DownloadPackage(FileSystem& fs, LineConnection& db, const std::string& sha256,
                       const std::string& path);

// What a station says of itself every few seconds.
struct Heartbeat {
  std::string station;  // its caption
  std::string host;
  std::string version;
  std::string set_digest;  // SetDigest of what it installed from the line
  int ports = 0;
  int busy_ports = 0;
  int64_t pending_records = 0;
  std::string rollout;  // its last rollout's outcome, for a person
};
Status SendHeartbeat(LineConnection& db, const Heartbeat& beat);
// One rollout's outcome at a station.
Status ReportRollout(LineConnection& db, const std::string& station, const std::string& host,
                     const std::string& set_digest, bool ok, const std::string& text);

struct StationRow {
  Heartbeat beat;
  bool online = false;
  std::string last_seen;  // UTC, ISO 8601
};
StatusOr<std::vector<StationRow>> ReadStations(LineConnection& db);

}  // namespace station
