// The station's own settings (DIR/station.ini): every key of [STATION] with
// its default and what it takes in one table, checked by ParseSettings for
// run and doctor alike, listed by init; and the port map kept in [PORTS]: a
// physical port keeps its index across restarts, and ports the station
// assigned are given again once every port is in the map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/station_files.h"
#include "station/common/status.h"
#include "station/common/web_address.h"

namespace station {

// What a key of [STATION] takes; one check per kind (CheckSettingValue).
enum class SettingKind {
  kNumber,      // a whole number from `min` to `max`
  kFlag,        // 0 or 1
  kVidPidList,  // VVVV:PPPP entries in hexadecimal, between commas
  kDatabase,    // a postgresql:// URI
  kWebAddress,  // HOST:PORT
  kHttpUrl,     // http://... or https://...
  kText,        // any text
};

// One key of [STATION]: the value that holds when it is missing or empty,
// what it takes and what it means. Every key is checked at start through
// this table, by run and by doctor alike, and init lists every row.
struct SettingKey {
  const char* key;
  const char* default_value;
  SettingKind kind;
  int min;
  int max;
  const char* meaning;
};

inline constexpr int kMaxPorts = 256;

// Every key of [STATION], one row each; docs/station.md shows the same.
inline constexpr SettingKey kSettingKeys[] = {
    {"vidpid", "", SettingKind::kVidPidList, 0, 0,
     "VVVV:PPPP list (hex) of USB ids to take; empty: any fastboot interface"},
    {"stuck_seconds", "120", SettingKind::kNumber, 1, 86400,
     "silence after which a worker is shown as stuck"},
    {"kill_stuck", "0", SettingKind::kFlag, 0, 1, "1: end a stuck worker; 0: only show it"},
    {"power_cycle", "0", SettingKind::kFlag, 0, 1,
     "1: power-cycle a stuck or vanished USB unit once through its hub's per-port switching"},
    {"ports", "16", SettingKind::kNumber, 1, kMaxPorts, "number of ports (--ports overrides it)"},
    {"db", "", SettingKind::kDatabase, 0, 0,
     "the line's PostgreSQL database, postgresql://... (--db overrides it)"},
    {"web_token", "", SettingKind::kText, 0, 0, "the dashboard's access token; empty: none"},
    {"web", "", SettingKind::kWebAddress, 0, 0,
     "HOST:PORT the dashboard is served on; empty: no dashboard"},
    {"require_signed", "0", SettingKind::kFlag, 0, 1,
     "1: package add refuses unsigned packages; 0: takes them"},
    {"revoked_keys", "", SettingKind::kText, 0, 0,
     "key ids whose package signatures are refused"},
    {"dashboard_fade_minutes", "30", SettingKind::kNumber, 1, 10080,
     "minutes after which the dashboard shows a port's result as old"},
    {"retry_transient", "0", SettingKind::kNumber, 0, 10,
     "times a unit still attached is run again after a passing failure (a dropped link); 0: never"},
    {"log_keep_days", "90", SettingKind::kNumber, 0, 36500,
     "days the run logs of log/runs are kept; 0: for good"},
    {"alert_failures_in_row", "0", SettingKind::kNumber, 0, 1000,
     "alert when a port's units fail this many times in a row; 0: never"},
    {"alert_yield_percent", "0", SettingKind::kNumber, 0, 100,
     "alert when the first-pass yield of the last alert_yield_units units is below this; 0: never"},
    {"alert_yield_units", "50", SettingKind::kNumber, 1, 100000,
     "how many of the latest units alert_yield_percent looks at"},
    {"alert_stuck", "0", SettingKind::kFlag, 0, 1, "1: alert when a port is stuck; 0: never"},
    {"alert_pending_seconds", "0", SettingKind::kNumber, 0, 604800,
     "alert when records wait for the station's file this long; 0: never"},
    {"alert_db_away_seconds", "0", SettingKind::kNumber, 0, 604800,
     "alert when the line database is unreachable this long; 0: never"},
    {"alert_url", "", SettingKind::kHttpUrl, 0, 0,
     "http(s):// address each alert is POSTed to as JSON; empty: dashboard and console only"},
    {"alert_token", "", SettingKind::kText, 0, 0,
     "token sent with each alert (Authorization: Bearer); empty: none"},
    {"mes_url", "", SettingKind::kHttpUrl, 0, 0,
     "http(s):// address of the plant's MES, sent each unit's record as JSON; empty: none"},
    {"mes_token", "", SettingKind::kText, 0, 0,
     "token sent with each record to the MES (Authorization: Bearer); empty: none"},
    {"http_timeout_seconds", "10", SettingKind::kNumber, 1, 300,
     "seconds an alert or MES request may take before it is tried again"},
    {"line_sync", "0", SettingKind::kFlag, 0, 1,
     "1: install the line's package set from db= (line publish); 0: packages are added here"},
    {"require_label", "0", SettingKind::kFlag, 0, 1,
     "1: a port starts its unit only once the unit has a label; 0: without one"},
    {"hub_runs", "0", SettingKind::kNumber, 0, kMaxPorts,
     "most units of one hub flashed at once, the others waiting in the order they came; 0: no "
     "limit"},
    {"hub_stagger_ms", "0", SettingKind::kNumber, 0, 60000,
     "least milliseconds between the starts of two units of one hub, so that their transfers "
     "take turns; 0: none"},
};

// The default of `key` as its row gives it ("" for a key without a row).
constexpr std::string_view DefaultText(std::string_view key) {
  for (const SettingKey& row : kSettingKeys) {
    if (row.key == key) return row.default_value;
  }
  return {};
}

// The default of `key` as a number (0 for a key without a numeric default).
constexpr int DefaultNumber(std::string_view key) {
  int value = 0;
  for (char c : DefaultText(key)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The mode station.ini is made with: its user's alone, as it is where the
// dashboard's token and the line database's password are kept. A rewrite
// keeps the mode the file has.
inline constexpr unsigned kSettingsFileMode = 0600;

inline constexpr int kDefaultStuckSeconds = DefaultNumber("stuck_seconds");
inline constexpr int kDefaultPorts = DefaultNumber("ports");

struct Settings {
  std::vector<std::pair<uint16_t, uint16_t>> vidpid;  // empty: any fastboot interface
  int stuck_seconds = kDefaultStuckSeconds;
  bool kill_stuck = DefaultNumber("kill_stuck") != 0;
  bool power_cycle = DefaultNumber("power_cycle") != 0;
  int ports = kDefaultPorts;
  std::string db;  // the line's PostgreSQL database (postgresql://...), or empty
  std::string web_token;  // the dashboard's access token; empty: none
  int dashboard_fade_minutes = DefaultNumber("dashboard_fade_minutes");
  int retry_transient = DefaultNumber("retry_transient");
  int hub_runs = DefaultNumber("hub_runs");  // 0: no limit
  int hub_stagger_ms = DefaultNumber("hub_stagger_ms");  // 0: none
  std::optional<WebAddress> web;  // web=: the dashboard's address (--web wins); none: no dashboard
  std::map<std::string, int> port_map;  // physical id -> port index
  // Packages: whether unsigned ones are refused (require_signed=1), the
  // key ids refused whoever trusts them (revoked_keys=, between blanks or
  // commas), and [TRUSTED_KEYS]'s lines in file order: a name, then a
  // public key or the path of a key file (signing/trust.h reads them).
  bool require_signed = DefaultNumber("require_signed") != 0;
  std::string revoked_keys;
  std::vector<std::pair<std::string, std::string>> trusted_keys;
  int log_keep_days = DefaultNumber("log_keep_days");  // 0: kept for good
  // The alert rules, each off at 0 (docs/operations.md), and where alerts
  // and each unit's record are POSTed, with their tokens; empty: nowhere.
  int alert_failures_in_row = 0;
  int alert_yield_percent = 0;
  int alert_yield_units = DefaultNumber("alert_yield_units");
  bool alert_stuck = false;
  int alert_pending_seconds = 0;
  int alert_db_away_seconds = 0;
  std::string alert_url;
  std::string alert_token;
  std::string mes_url;
  std::string mes_token;
  int http_timeout_seconds = DefaultNumber("http_timeout_seconds");
  // line_sync=1: the station installs the package set the line's database
  // (db=, which it needs) publishes for its caption.
  bool line_sync = DefaultNumber("line_sync") != 0;
  bool require_label = DefaultNumber("require_label") != 0;
};

// The text of DIR/station.ini; empty when there is none. Fails when the
// file is there but cannot be read.
StatusOr<std::string> ReadSettingsText(FileSystem& fs, const std::string& dir);

// The settings `text` (of `path`) holds; a missing key gives its default.
// Fails with the first value its row does not allow, naming the key, the
// value (masked where it is a secret) and what is allowed; or a port index
// of [PORTS] out of range or given twice.
StatusOr<Settings> ParseSettings(const std::string& path, const std::string& text);

// ReadSettingsText, then ParseSettings.
StatusOr<Settings> LoadSettings(FileSystem& fs, const std::string& dir);

// Whether `value` fits `row` (an empty value is its default and always
// fits); the error says what is allowed.
Status CheckSettingValue(const SettingKey& row, const std::string& value);

// The station.ini that init writes: every key commented out with its
// default and meaning, so that a later station's defaults still hold where
// no one chose a value, then an empty [PORTS].
std::string InitialSettingsText();

// One warning per key of [STATION] in `text` that no row names, in file
// order: the station ignores it. Names the nearest key when one is near
// enough to be what was meant (stuck_second: stuck_seconds).
std::vector<std::string> UnknownSettingWarnings(const std::string& text);

// A physical id as a key of [PORTS] and back. A simulated terminal's id
// carries its serial number, device text that may hold '=', ';', '[', ']',
// '"', '%', blanks, line breaks or other control characters: those bytes
// become %XX (upper-case hex), so the key is one key of one line and reads
// back as the same id. Ids that hold none of them ("usb-3-1.4",
// "sim-GOOD1") are their own keys, as station.ini has always had them.
// With `every_letter` the letters are escaped too: profile keys match
// without regard to case, and two ids may differ only in it.
std::string PortKey(const std::string& physical_id, bool every_letter = false);
// The inverse; a '%' that starts no %XX stays as it is.
std::string PhysicalIdOfPortKey(const std::string& key);

// A setting's value as a message shows it: the dashboard's, the alerts'
// and the MES's tokens and the line database's password masked as "***",
// should one have been written where another key belongs.
std::string ShownSettingValue(const std::string& value, const Settings& settings);

// The keys of [STATION] in DIR/station.ini that hold a secret: db when its
// URI carries a password, then web_token, alert_token and mes_token when
// set. Empty when the file is missing.
StatusOr<std::vector<std::string>> SecretSettingKeys(FileSystem& fs, const std::string& dir);

// One entry of the port map: a physical id's port and, for a port the
// station assigned (not one written by hand), when the terminal was last
// seen. Hand-written ports stay pinned; assigned ones are given again.
struct MappedPort {
  int port = 0;
  bool assigned = false;
  int64_t last_seen_ms = 0;
};

// The port map of DIR: [PORTS] of station.ini, every entry a person or a
// station wrote, and the station's own bookkeeping in DIR/ports.seen, which
// of them it assigned and when it last saw each. The bookkeeping is a file
// of its own so that station.ini stays what a person wrote and an older
// station reads, and is not rewritten at every arrival. An entry whose
// port differs from the bookkeeping's was changed by hand: pinned.
std::map<std::string, MappedPort> ReadPortMap(FileSystem& fs, const std::string& dir,
                                              const std::map<std::string, int>& ports_section);

// Removes `physical_id` from DIR's port map (station.ini and the
// bookkeeping); fails when it has no entry or a file cannot be written.
Status ForgetPort(FileSystem& fs, const std::string& dir, const std::string& physical_id);

// Stable port indices (1..ports): the map's first; else the lowest free
// index; else the assigned port whose terminal was seen longest ago and is
// not attached now. Saved so that it holds after a restart.
class PortMap {
 public:
  PortMap(FileSystem& fs, std::string dir, int ports, std::map<std::string, MappedPort> map);
  // The port of `physical_id`, seen at `now_ms`; `in_use(port)` says which
  // ports may not be given to another terminal now. Fails with the reason,
  // and what to do, when none is free.
  StatusOr<int> PortFor(const std::string& physical_id, int64_t now_ms,
                        const std::function<bool(int)>& in_use);
  // Writes what changed since the last call: [PORTS] of station.ini when
  // ports were given or taken back, and the bookkeeping. It is separate so
  // that a terminal's worker starts before the files are synced to disk. A
  // failure leaves the ports held until the station stops.
  Status Save();
  // The port already given to `physical_id`, seen at `now_ms`, without
  // assigning one; fails when it has none.
  StatusOr<int> Find(const std::string& physical_id, int64_t now_ms);

 private:
  StatusOr<int> Known(const std::string& physical_id, int64_t now_ms);
  int Assign(const std::string& physical_id, int port, int64_t now_ms);
  Status NoneFree(const std::string& physical_id) const;

  FileSystem& fs_;
  std::string dir_;
  int ports_;
  std::map<std::string, MappedPort> map_;
  std::vector<std::string> unsaved_;
  std::vector<std::string> removed_;
  bool seen_changed_ = false;
};

}  // namespace station
