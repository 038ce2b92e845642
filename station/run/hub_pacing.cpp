#include "station/run/hub_pacing.h"

namespace station {

bool HubAllowsStart(int hub_runs, const std::string& hub, uint64_t ticket,
                    const std::vector<HubSeat>& seats) {
  if (hub_runs <= 0 || hub.empty()) return true;
  int running = 0;
  for (const HubSeat& seat : seats) {
    if (seat.hub != hub) continue;
    if (seat.running) ++running;
    if (seat.queued != 0 && (ticket == 0 || seat.queued < ticket)) return false;
  }
  return running < hub_runs;
}

}  // namespace station
