// The station's own settings (DIR/station.ini) and the stable port map kept
// in it: a physical port keeps its index across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/common/station_files.h"
#include "station/common/web_address.h"

namespace station {

inline constexpr int kDefaultStuckSeconds = 120;
inline constexpr int kDefaultPorts = 16;
inline constexpr int kMaxPorts = 256;

struct Settings {
  std::vector<std::pair<uint16_t, uint16_t>> vidpid;  // empty: any fastboot interface
  int stuck_seconds = kDefaultStuckSeconds;
  bool kill_stuck = false;
  int ports = kDefaultPorts;
  std::string db;  // the line's PostgreSQL database (postgresql://...), or empty
  std::string web_token;  // the dashboard's access token; empty: none
  std::optional<WebAddress> web;  // web=: the dashboard's address (--web wins); none: no dashboard
  std::map<std::string, int> port_map;  // physical id -> port index
  // Packages: whether unsigned ones are refused (require_signed=1), the
  // key ids refused whoever trusts them (revoked_keys=, between blanks or
  // commas), and [TRUSTED_KEYS]'s lines in file order: a name, then a
  // public key or the path of a key file (signing/trust.h reads them).
  bool require_signed = false;
  std::string revoked_keys;
  std::vector<std::pair<std::string, std::string>> trusted_keys;
};

// Reads DIR/station.ini; a missing file or key gives the defaults. Nullopt
// with a reason when a value is unusable (a vidpid entry that is not
// VVVV:PPPP, a port index out of range or given twice, a db that is not a
// postgresql:// URI, a web that is not HOST:PORT, a require_signed other
// than 0 or 1).
std::optional<Settings> LoadSettings(const std::string& dir, std::string* error);

// Stable port indices (1..ports): the settings' map first, else the lowest
// free index, which is appended to [PORTS] so that it holds after a restart.
class PortMap {
 public:
  PortMap(std::string settings_path, int ports, std::map<std::string, int> assigned);
  // The port of `physical_id`, or nullopt (with the reason in `error`) when
  // every port is taken.
  std::optional<int> PortFor(const std::string& physical_id, std::string* error);
  // Writes the ports assigned since the last call to the settings file. It
  // is separate so that a terminal's worker starts before the file is
  // synced to disk.
  bool SaveNew(std::string* error);
  // The port already given to `physical_id`, without assigning one.
  std::optional<int> Find(const std::string& physical_id) const;

 private:
  std::string path_;
  int ports_;
  std::map<std::string, int> assigned_;
  std::vector<std::string> unsaved_;
};

}  // namespace station
