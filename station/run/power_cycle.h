// Power-cycling a hung unit through its hub port (power_cycle=1): a unit
// whose worker has been silent for stuck_seconds, or one that left during
// a failed run and has not come back for as long, has its port's power
// turned off and, after a pause, on again, so that it restarts into
// fastboot without a hand on the cable. Only a USB unit, only on a hub
// that switches each port alone (a ganged hub would take its neighbours
// down too), only its own port, and at most once per unit (its place and
// serial): a unit a power cycle did not bring back needs a person.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "station/detect/hub_power.h"

namespace station {

enum class CycleCause { kStuck, kVanished };
const char* CycleCauseName(CycleCause cause);  // "stuck", "vanished"

struct CycleRequest {
  int port = 0;
  std::string physical_id;
  std::string serial;
  CycleCause cause = CycleCause::kStuck;
};

// What was decided for one request. `asked` is false when power_cycle is
// off: nothing is said then.
struct CycleOutcome {
  CycleRequest request;
  bool asked = false;
  bool cycled = false;  // the port's power went off; it comes back on later
  std::string where;    // the hub port, once known
  std::string reason;   // why not, or what failed
};

// The power coming back on a port cycled earlier.
struct PowerBack {
  int port = 0;
  std::string serial;
  std::string where;
  Status status;
};

class PowerCycler {
 public:
  using Clock = std::chrono::steady_clock;
  // `power` may be null when power_cycle is off; it must outlive this.
  PowerCycler(bool enabled, PortPower* power, std::chrono::seconds vanish_wait,
              std::chrono::milliseconds off_time)
      : enabled_(enabled), power_(power), vanish_wait_(vanish_wait), off_time_(off_time) {}

  // Decides, and turns the port's power off when it cycles.
  CycleOutcome Consider(const CycleRequest& request, Clock::time_point now);

  // A unit's run failed; `left` when the unit left during it. A unit that
  // left during its failed run, or within moments of its end (the bus does
  // not order a pulled unit's departure and its worker's failure), has
  // vanished: it is considered once `vanish_wait` has passed without an
  // arrival on its port.
  void RunFailed(const CycleRequest& request, bool left, Clock::time_point now);
  // The port's unit left.
  void Left(int port, Clock::time_point now);
  // A terminal arrived on the port: whatever left there is back, or replaced.
  void Arrived(int port);
  // The vanished units whose wait is over, each decided.
  std::vector<CycleOutcome> DueVanished(Clock::time_point now);

  // Ports whose power is due back on, turned on. One the hub refuses is
  // tried again each second a few times, then reported for a person.
  std::vector<PowerBack> DuePowerOn(Clock::time_point now);
  // Every port still off turned on now (the station stops).
  std::vector<PowerBack> PowerOnAll();

  // Whether the unit has been power-cycled by this station.
  bool Cycled(const std::string& physical_id, const std::string& serial) const {
    return cycled_.count({physical_id, serial}) > 0;
  }

 private:
  struct Off {
    HubPort where;
    std::string serial;
    Clock::time_point until;
    int tries = 0;  // of turning it on again
  };
  PowerBack PowerOn(int port, Off& off);

  bool enabled_;
  PortPower* power_;
  std::chrono::seconds vanish_wait_;
  std::chrono::milliseconds off_time_;
  std::set<std::pair<std::string, std::string>> cycled_;  // place, serial
  // Port -> the unit and since when: vanished, or its run just failed.
  std::map<int, std::pair<CycleRequest, Clock::time_point>> vanished_, failed_;
  std::map<int, Off> off_;  // port -> its power, off until
};

}  // namespace station
