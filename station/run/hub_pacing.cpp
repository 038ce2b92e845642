/*
 * One pass over the seats counts the hub's running units and refuses at the first earlier waiter
 * or too recent start; the run limit is checked last.
 */
#include "station/run/hub_pacing.h"

namespace station {

bool HubAllowsStart(const HubPacing& pacing, const std::string& hub, uint64_t ticket,
                    const std::vector<HubSeat>& seats) {
  if (hub.empty() || (pacing.runs <= 0 && pacing.stagger.count() <= 0)) return true;
  int running = 0;
  for (const HubSeat& seat : seats) {
    if (seat.hub != hub) continue;
    // Strictly less, so a seat carrying this same ticket does not hold the unit back.
    if (seat.queued != 0 && (ticket == 0 || seat.queued < ticket)) return false;
    if (!seat.running) continue;
    ++running;
    if (seat.since_start < pacing.stagger) return false;
  }
  return pacing.runs <= 0 || running < pacing.runs;
}

}  // namespace station
