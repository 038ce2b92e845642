// When a unit of a hub may start under hub_runs=K.
#include "station/run/hub_pacing.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(HubPacingTest, AtMostKRunAtOnceAndTheWaitingStartInTheOrderTheyCame) {
  const HubSeat running_a{"usb-3-1", true, 0};
  const HubSeat running_b{"usb-3-2", true, 0};
  const HubSeat idle_a{"usb-3-1", false, 0};
  const HubSeat queued_a5{"usb-3-1", false, 5};
  const HubSeat queued_b2{"usb-3-2", false, 2};
  struct Case {
    const char* what;
    int hub_runs;
    std::string hub;
    uint64_t ticket;
    std::vector<HubSeat> seats;
    bool allowed;
  };
  const Case cases[] = {
      {"no limit", 0, "usb-3-1", 0, {running_a, running_a, queued_a5}, true},
      {"no hub known: never held", 1, "", 0, {{"", true, 0}, {"", false, 3}}, true},
      {"a lone terminal", 1, "usb-3-1", 0, {}, true},
      {"a place left", 2, "usb-3-1", 0, {running_a, idle_a}, true},
      {"the hub full", 2, "usb-3-1", 0, {running_a, running_a}, false},
      {"another hub's runs do not count", 1, "usb-3-1", 0, {running_b, running_b}, true},
      {"a newcomer goes behind one waiting", 2, "usb-3-1", 0, {running_a, queued_a5}, false},
      {"the first waiting takes the place", 2, "usb-3-1", 5, {running_a, {"usb-3-1", false, 7}},
       true},
      {"a later ticket waits for an earlier", 2, "usb-3-1", 7, {running_a, queued_a5}, false},
      {"one waiting on another hub is not ahead", 1, "usb-3-1", 0, {queued_b2}, true},
      {"first in the queue, the hub still full", 1, "usb-3-1", 5, {running_a}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.allowed, HubAllowsStart(c.hub_runs, c.hub, c.ticket, c.seats));
  }
}

}  // namespace
}  // namespace station
