// One finished run as the station records it, and the run columns: the one
// list that says how each field of a RunRecord is stored, used by the
// station's SQLite file and the line's PostgreSQL database alike for
// writing, reading and copying a run from one to the other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace station {

struct FlashedPackage {
  int slot = 0;
  std::string group;    // the group's version text
  std::string version;  // the package's version (PACKNAME)
};

// A signed package's manifest as the worker found it: the SHA-256 of the
// manifest file and the key id of its signature.
struct PackageManifest {
  int slot = 0;
  std::string sha256;  // 64 hex digits
  std::string key_id;  // 16 hex digits, as `package list` shows it
};

// An image the worker sent whole: the SHA-256 of the bytes that went out,
// the ones its package's signed manifest lists when the package is signed.
struct SentImage {
  int slot = 0;
  std::string name;  // as the manifest lists it
  std::string sha256;
};

struct RunRecord {
  int64_t id = 0;  // set when stored
  // Unique per run, given before its first attempt to be stored; only the
  // station's file keeps it (not a run column): it refuses a key twice.
  std::string run_key;
  std::string station;  // the station's caption and host: who recorded it
  std::string host;
  int port = 0;
  std::string physical_id;
  std::string interface_path;
  std::string serial;
  std::string identity;      // product/serial/secure as the terminal told the worker
  std::string boot_version;
  std::string result;        // see the kResult* names
  // Why it failed; empty for a run that did not, unless an earlier station
  // started it (its worker outlived that station): the text then says so.
  std::string failure_text;
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool left_during_run = false;
  int64_t started_ms = 0;  // milliseconds since the epoch, UTC
  int64_t ended_ms = 0;
  std::string log_path;    // the worker's output, relative to DIR
  std::vector<FlashedPackage> packages;
  std::vector<PackageManifest> manifests;
  std::vector<SentImage> images;
  // Which run of its unit this was: 1 for the first, 2 for the first
  // retry after a passing failure (retry_transient=), and so on; every
  // attempt names the first's run key, the first its own.
  int attempt = 1;
  std::string first_run_key;
  // The label scanned for the unit (its board serial, MAC or order
  // number), bound to the run while it ran or before; empty for none.
  std::string label;
  // The station had power-cycled the unit's hub port (power_cycle=1) by the
  // time this run ended: during it (it hung), or before it (it came back).
  bool power_cycled = false;
};

inline constexpr const char* kResultDone = "done";
inline constexpr const char* kResultBootloader = "bootloader_updated";
inline constexpr const char* kResultFailed = "failed";
inline constexpr const char* kResultNoMatch = "no_match";
inline constexpr const char* kResultCrashed = "crashed";
inline constexpr const char* kResultStuck = "stuck";

// How a run ended as one line: "failed: remote: partition locked", "done".
std::string ResultText(const RunRecord& run);

// "2026-12-15T09:20:27.123Z".
std::string IsoTime(int64_t ms);

// One stored value: NULL, an integer or a text.
using ColumnValue = std::variant<std::monostate, int64_t, std::string>;

// A column of table `runs` that both stores have. Each store adds its own
// key columns (the file's `id` and `sent`; the line's `id` and `local_id`,
// the run's id in its station's file). The types are those the stored
// schemas declare, which never change (a test holds each store to them).
struct RunColumn {
  enum Kind { kInteger, kText };
  const char* name;
  Kind kind;
  const char* sqlite_type;
  const char* pg_type;
  int sqlite_since;  // the file's schema version that added the column
  ColumnValue (*get)(const RunRecord& run);
  // Null for a column that is only written (a time as text): the run reads
  // back from the others. A NULL leaves the field at its default. Columns
  // are read in this list's order, so a column may build on one before it.
  void (*set)(RunRecord& run, const ColumnValue& value);
};

// Every run column, in the order of the file's schema.
std::span<const RunColumn> RunColumns();

// The columns' names joined by ", ": all of them, or those read back. A
// column the file's `sqlite_version` does not have yet reads as NULL.
std::string RunColumnNames(bool read_back, int sqlite_version = 1 << 30);

}  // namespace station
