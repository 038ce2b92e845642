// Pacing the terminals that share a hub (hub_runs=K): at most K of a hub's
// units run at once, the others wait in the order they came. A station
// cannot share a hub's bus more finely without stopping a worker in the
// middle of a transfer; what it does control is when a worker starts. With
// every unit of a hub running at once they share the bus evenly, end
// together and are swapped together while the bus idles; with fewer at
// once, ends stagger and one unit's swap overlaps the others' transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

// A port as pacing sees it.
struct HubSeat {
  std::string hub;      // of the running unit, else of the attached one; empty: none known
  bool running = false;  // a worker runs and its unit is still attached and speaking
  uint64_t queued = 0;   // waits for its hub since this ticket (they rise); 0: does not
};

// Whether the unit of a port on `hub` may start now: always without a limit
// (`hub_runs` 0) or a known hub; otherwise while fewer than `hub_runs` units
// of the hub run and no other unit of it waits from before `ticket` (0: the
// port does not wait yet, so every waiting one is before it).
bool HubAllowsStart(int hub_runs, const std::string& hub, uint64_t ticket,
                    const std::vector<HubSeat>& seats);

}  // namespace station
