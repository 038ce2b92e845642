// Pacing the terminals that share a hub. A station cannot share a hub's bus
// more finely without stopping a worker in the middle of a transfer (which
// can make a USB transfer time out); what it does control is when a worker
// starts. Units of one hub started together share the bus evenly, download
// and write their flash in step, so the bus idles while they all write, and
// they end and are swapped together. Two rules, each off at 0:
//   - hub_stagger_ms=G: a unit starts no sooner than G after the start of
//     any unit of its hub still running, so the units' downloads and flash
//     writes take turns and their ends stagger (one unit's swap overlaps the
//     others' transfers); a unit that ended holds nothing back;
//   - hub_runs=K: at most K units of a hub run at once.
// Held units wait in the order they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace station {

struct HubPacing {
  int runs = 0;                          // hub_runs; 0: no limit
  std::chrono::milliseconds stagger{0};  // hub_stagger_ms; 0: none
};

// A port as pacing sees it.
struct HubSeat {
  std::string hub;       // of the running unit, else of the attached one; empty: none known
  bool running = false;  // a worker runs and its unit is still attached and speaking
  std::chrono::steady_clock::duration since_start{};  // of the running unit's worker
  uint64_t queued = 0;  // waits for its hub since this ticket (they rise); 0: does not
};

// Whether the unit of a port on `hub` may start now: always when pacing is
// off or its hub unknown; otherwise when no other unit of the hub waits
// from before `ticket` (0: the port does not wait yet, so every waiting one
// is before it), no running one started less than `stagger` ago, and fewer
// than `runs` run. A lone terminal is never held.
bool HubAllowsStart(const HubPacing& pacing, const std::string& hub, uint64_t ticket,
                    const std::vector<HubSeat>& seats);

}  // namespace station
