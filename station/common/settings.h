// The station's own settings (DIR/station.ini): every key of [STATION] with
// its default in one table, read by LoadSettings, written by init, checked
// by doctor; and the stable port map kept in [PORTS]: a physical port keeps
// its index across restarts.
#pragma once

#include <cstdint>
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

// One key of [STATION]: the value that holds when it is missing or empty,
// whether init writes it into a new station.ini, and what it means.
struct SettingKey {
  const char* key;
  const char* default_value;
  bool written_by_init;
  const char* meaning;
};

// Every key of [STATION], one row each; docs/station.md shows the same.
inline constexpr SettingKey kSettingKeys[] = {
    {"vidpid", "", true, "VVVV:PPPP list (hex) of USB ids to take; empty: any fastboot interface"},
    {"stuck_seconds", "120", true, "silence after which a worker is shown as stuck"},
    {"kill_stuck", "0", true, "1: end a stuck worker; 0: only show it"},
    {"ports", "16", true, "number of ports (--ports overrides it)"},
    {"db", "", false, "the line's PostgreSQL database, postgresql://... (--db overrides it)"},
    {"web_token", "", false, "the dashboard's access token; empty: none"},
    {"web", "", false, "HOST:PORT the dashboard is served on; empty: no dashboard"},
    {"require_signed", "0", false, "1: package add refuses unsigned packages; 0: takes them"},
    {"revoked_keys", "", false, "key ids whose package signatures are refused"},
    {"dashboard_fade_minutes", "30", false,
     "minutes after which the dashboard shows a port's result as old"},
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
inline constexpr int kMaxPorts = 256;

struct Settings {
  std::vector<std::pair<uint16_t, uint16_t>> vidpid;  // empty: any fastboot interface
  int stuck_seconds = kDefaultStuckSeconds;
  bool kill_stuck = DefaultNumber("kill_stuck") != 0;
  int ports = kDefaultPorts;
  std::string db;  // the line's PostgreSQL database (postgresql://...), or empty
  std::string web_token;  // the dashboard's access token; empty: none
  int dashboard_fade_minutes = DefaultNumber("dashboard_fade_minutes");
  std::optional<WebAddress> web;  // web=: the dashboard's address (--web wins); none: no dashboard
  std::map<std::string, int> port_map;  // physical id -> port index
  // Packages: whether unsigned ones are refused (require_signed=1), the
  // key ids refused whoever trusts them (revoked_keys=, between blanks or
  // commas), and [TRUSTED_KEYS]'s lines in file order: a name, then a
  // public key or the path of a key file (signing/trust.h reads them).
  bool require_signed = DefaultNumber("require_signed") != 0;
  std::string revoked_keys;
  std::vector<std::pair<std::string, std::string>> trusted_keys;
};

// Reads DIR/station.ini; a missing file or key gives the defaults. Fails
// with the reason when the file is there but cannot be read, or a value is
// unusable (a vidpid entry that is not VVVV:PPPP, a port index out of range
// or given twice, a db that is not a postgresql:// URI, a web that is not
// HOST:PORT, a require_signed other than 0 or 1).
StatusOr<Settings> LoadSettings(FileSystem& fs, const std::string& dir);

// The station.ini that init writes: the keys it writes with their defaults,
// then an empty [PORTS].
std::string InitialSettingsText();

// The keys of [STATION] in DIR/station.ini that no row of kSettingKeys
// names, in file order: the station ignores them (a typo, most often).
// Empty when the file is missing.
StatusOr<std::vector<std::string>> UnknownSettingKeys(FileSystem& fs, const std::string& dir);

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

// A setting's value as a message shows it: the dashboard's token and the
// line database's password masked as "***", should one have been written
// where another key belongs.
std::string ShownSettingValue(const std::string& value, const Settings& settings);

// The keys of [STATION] in DIR/station.ini that hold a secret, in table
// order: web_token when set, db when its URI carries a password. Empty when
// the file is missing.
StatusOr<std::vector<std::string>> SecretSettingKeys(FileSystem& fs, const std::string& dir);

// Stable port indices (1..ports): the settings' map first, else the lowest
// free index, which is appended to [PORTS] so that it holds after a restart.
class PortMap {
 public:
  PortMap(std::string settings_path, int ports, std::map<std::string, int> assigned);
  // The port of `physical_id`; fails with the reason when every port is
  // taken or its mapped port is beyond the station's.
  StatusOr<int> PortFor(const std::string& physical_id);
  // Writes the ports assigned since the last call to the settings file. It
  // is separate so that a terminal's worker starts before the file is
  // synced to disk. A failure leaves those ports held until the station
  // stops.
  Status SaveNew();
  // The port already given to `physical_id`, without assigning one; fails
  // when it has none.
  StatusOr<int> Find(const std::string& physical_id) const;

 private:
  std::string path_;
  int ports_;
  std::map<std::string, int> assigned_;
  std::vector<std::string> unsaved_;
};

}  // namespace station
