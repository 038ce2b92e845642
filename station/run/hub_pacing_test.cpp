// When a unit of a hub may start under hub_runs=K and hub_stagger_ms=G.
#include "station/run/hub_pacing.h"

#include <gtest/gtest.h>

namespace station {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each case is one call on seats written out by hand, so no clock, worker or earlier case affects
// the answer.
TEST(HubPacingTest, AtMostKRunStartsAreStaggeredAndTheWaitingGoInTheOrderTheyCame) {
  // The a seats are on the hub most cases ask about, the b seats on another. Five seconds is well
  // past the 1000 ms stagger used below.
  const HubSeat running_a{"usb-3-1", true, seconds(5), 0};
  const HubSeat running_b{"usb-3-2", true, seconds(5), 0};
  // 300 ms is inside that stagger, so this seat blocks a start where running_a does not.
  const HubSeat just_started_a{"usb-3-1", true, milliseconds(300), 0};
  const HubSeat just_started_b{"usb-3-2", true, milliseconds(300), 0};
  const HubSeat idle_a{"usb-3-1", false, {}, 0};
  // The digit in the name is the ticket; a lower one has waited longer.
  const HubSeat queued_a5{"usb-3-1", false, {}, 5};
  const HubSeat queued_b2{"usb-3-2", false, {}, 2};
  const HubPacing off{};
  // Each of these three has one rule on and the other at 0, so a refusal can be pinned on a single
  // rule or on the queue.
  const HubPacing two{2, milliseconds(0)};
  const HubPacing one{1, milliseconds(0)};
  const HubPacing stagger{0, milliseconds(1000)};
  struct Case {
    const char* what;
    HubPacing pacing;
    std::string hub;
    uint64_t ticket;
    std::vector<HubSeat> seats;
    bool allowed;
  };
  // With a limit of 2, one running unit leaves a place (1 < 2) and two do not. Ticket 5 passes a
  // seat with ticket 7, since 7 is not before 5, while a newcomer with ticket 0 is held by any
  // waiter of its hub, even when a place is free or the stagger has passed.
  const Case cases[] = {
      {"pacing off", off, "usb-3-1", 0, {running_a, just_started_a, queued_a5}, true},
      {"no hub known: never held", one, "", 0, {{"", true, {}, 0}, {"", false, {}, 3}}, true},
      {"a lone terminal", one, "usb-3-1", 0, {}, true},
      {"a lone terminal, staggered", stagger, "usb-3-1", 0, {idle_a}, true},
      {"a place left", two, "usb-3-1", 0, {running_a, idle_a}, true},
      {"the hub full", two, "usb-3-1", 0, {running_a, running_a}, false},
      {"another hub's runs do not count", one, "usb-3-1", 0, {running_b, running_b}, true},
      {"a newcomer goes behind one waiting", two, "usb-3-1", 0, {running_a, queued_a5}, false},
      {"the first waiting takes the place",
       two,
       "usb-3-1",
       5,
       {running_a, {"usb-3-1", false, {}, 7}},
       true},
      {"a later ticket waits for an earlier", two, "usb-3-1", 7, {running_a, queued_a5}, false},
      {"one waiting on another hub is not ahead", one, "usb-3-1", 0, {queued_b2}, true},
      {"first in the queue, the hub still full", one, "usb-3-1", 5, {running_a}, false},
      {"too soon after the hub's last start",
       stagger,
       "usb-3-1",
       0,
       {running_a, just_started_a},
       false},
      {"the stagger passed", stagger, "usb-3-1", 0, {running_a, running_a}, true},
      {"another hub's start does not count", stagger, "usb-3-1", 0, {just_started_b}, true},
      {"a newcomer goes behind one waiting for the stagger",
       stagger,
       "usb-3-1",
       0,
       {running_a, queued_a5},
       false},
      {"both rules: a place, but too soon",
       {2, milliseconds(1000)},
       "usb-3-1",
       0,
       {just_started_a},
       false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as all of them share the one check below.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.allowed, HubAllowsStart(c.pacing, c.hub, c.ticket, c.seats));
  }
}

}  // namespace
}  // namespace station
