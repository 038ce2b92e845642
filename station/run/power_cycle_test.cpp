// When a unit is power-cycled and when not, against a hub whose answers
// each case chooses (a real hub's refusals cannot be staged on this bus).
#include "station/run/power_cycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station {
namespace {

using namespace std::chrono_literals;
using Clock = PowerCycler::Clock;

// Answers Switching with the kind a case sets, and records a SetPower call before answering it, so
// refused calls count too. refuse_on affects only turning on; turning off succeeds.
class FakeHub : public PortPower {
 public:
  StatusOr<PowerSwitching> Switching(const HubPort&) override { return switching; }
  Status SetPower(const HubPort& where, bool on) override {
    calls.push_back(std::string(on ? "on " : "off ") + HubPortText(where));
    return on && refuse_on ? Status::Error("stalled") : Status::Ok();
  }
  PowerSwitching switching = PowerSwitching::kPerPort;
  bool refuse_on = false;
  std::vector<std::string> calls;
};

constexpr const char* kPlace = "usb-3-1.4";
constexpr const char* kHubPort = "port 4 of hub 3-1";

// Time is passed in as t0 plus some seconds, so nothing sleeps. The cases check the decision, its
// reason and the exact calls the hub got.
TEST(PowerCycleTest, DecidesPerCase) {
  enum Before { kNothing, kCycledOnce };
  struct Case {
    const char* name;
    bool enabled;
    const char* physical_id;
    CycleCause cause;
    PowerSwitching switching;
    Before before;
    bool asked, cycled;
    const char* reason;  // a part of it
  };
  const Case cases[] = {
      {"stuck", true, kPlace, CycleCause::kStuck, PowerSwitching::kPerPort, kNothing, true, true,
       ""},
      {"vanished", true, kPlace, CycleCause::kVanished, PowerSwitching::kPerPort, kNothing, true,
       true, ""},
      {"on a root hub", true, "usb-3-2", CycleCause::kStuck, PowerSwitching::kPerPort, kNothing,
       true, true, ""},
      {"ganged hub", true, kPlace, CycleCause::kStuck, PowerSwitching::kGanged, kNothing, true,
       false, "reports ganged power switching"},
      {"hub without switching", true, kPlace, CycleCause::kVanished, PowerSwitching::kNone,
       kNothing, true, false, "reports none power switching"},
      {"already cycled", true, kPlace, CycleCause::kStuck, PowerSwitching::kPerPort, kCycledOnce,
       true, false, "already power-cycled once"},
      {"simulated terminal", true, "sim-HS1", CycleCause::kStuck, PowerSwitching::kPerPort,
       kNothing, true, false, "simulated terminal is never power-cycled"},
      {"setting off", false, kPlace, CycleCause::kStuck, PowerSwitching::kPerPort, kNothing, false,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    hub.switching = c.switching;
    // Ten seconds' wait for a vanished unit and two seconds with the power off; the times below
    // follow from these.
    PowerCycler cycler(c.enabled, &hub, 10s, 2s);
    const Clock::time_point t0{};
    const CycleRequest request{2, c.physical_id, "UNIT1", c.cause};
    // Uses up the unit's one cycle and turns its port on again at 2 s. Clearing the calls leaves
    // only those of the second request, which must be none.
    if (c.before == kCycledOnce) {
      ASSERT_TRUE(cycler.Consider(request, t0).cycled);
      ASSERT_EQ(1u, cycler.DuePowerOn(t0 + 2s).size());
      hub.calls.clear();
    }
    CycleOutcome out;
    if (c.cause == CycleCause::kStuck) {
      out = cycler.Consider(request, t0 + 5s);
    } else {
      // Waited for first; a unit that comes back in time is left alone.
      cycler.RunFailed(request, /*left=*/true, t0);
      EXPECT_TRUE(cycler.DueVanished(t0 + 9s).empty());
      // The wait is over at exactly 10 s, since only a shorter time is held back.
      const std::vector<CycleOutcome> due = cycler.DueVanished(t0 + 10s);
      // RunFailed keeps nothing when the setting is off or the place is no hub port, so then there
      // would be no outcome to read.
      if (c.enabled && c.physical_id[0] == 'u') {
        ASSERT_EQ(1u, due.size());
        out = due[0];
      }
      // DueVanished removed the entry when it decided it, so the failure is told again to give
      // Arrived something to remove.
      cycler.RunFailed(request, true, t0 + 10s);
      cycler.Arrived(2);
      EXPECT_TRUE(cycler.DueVanished(t0 + 30s).empty());
    }
    EXPECT_EQ(c.asked, out.asked);
    EXPECT_EQ(c.cycled, out.cycled);
    EXPECT_NE(std::string::npos, out.reason.find(c.reason)) << out.reason;
    // In the already-cycled case Cycled is true from the setup and not from this request, so that
    // case is left out.
    EXPECT_EQ(c.cycled, cycler.Cycled(c.physical_id, "UNIT1") && c.before == kNothing);
    if (!c.cycled) {
      // A request that is turned down must not touch the power at all.
      EXPECT_EQ(std::vector<std::string>{}, hub.calls);
      continue;
    }
    // The first call must be the switching off; substr(4) cuts the leading "off " and leaves the
    // hub port's text.
    EXPECT_EQ(out.where, hub.calls.at(0).substr(4));
    // Only its own port, off, then on after the pause.
    const Clock::time_point off_at = c.cause == CycleCause::kStuck ? t0 + 5s : t0 + 10s;
    EXPECT_TRUE(cycler.DuePowerOn(off_at + 1s).empty());
    const std::vector<PowerBack> back = cycler.DuePowerOn(off_at + 2s);
    ASSERT_EQ(1u, back.size());
    EXPECT_TRUE(back[0].status.ok());
    EXPECT_EQ(std::vector<std::string>({"off " + out.where, "on " + out.where}), hub.calls);
  }
}

TEST(PowerCycleTest, AUnitThatLeavesJustAfterItsRunFailedHasVanished) {
  // (seconds from the failure to the unit's leaving, whether it vanished)
  for (const auto& [after, vanished] : {std::pair(0s, true), std::pair(5s, true),
                                        std::pair(6s, false)}) {
    SCOPED_TRACE(after.count());
    FakeHub hub;
    PowerCycler cycler(true, &hub, 10s, 2s);
    const Clock::time_point t0{};
    // A unit that has not left goes into failed_, which DueVanished does not look at, however much
    // time passes.
    cycler.RunFailed({2, kPlace, "UNIT1", CycleCause::kVanished}, /*left=*/false, t0);
    EXPECT_TRUE(cycler.DueVanished(t0 + 20s).empty());  // still attached
    // Leaving at 5 s is still within the limit; at 6 s it is past it, and Left drops the failure.
    cycler.Left(2, t0 + after);
    // The ten seconds run from the leaving, not from the failure.
    EXPECT_EQ(vanished ? 1u : 0u, cycler.DueVanished(t0 + after + 10s).size());
  }
}

TEST(PowerCycleTest, ThePortIsNamedByItsPlace) {
  EXPECT_EQ(kHubPort, HubPortText(*HubPortOf(kPlace)));
  EXPECT_EQ("port 2 of bus 3's root hub", HubPortText(*HubPortOf("usb-3-2")));
  // The prefix must stand at the very start and in lower case, and a bus without a port, or a port
  // that is not a number, gives no place.
  for (const char* none : {"sim-usb-3-1", "usb-", "usb-3", "usb-3-1.x", "USB-3-1"}) {
    EXPECT_FALSE(HubPortOf(none).has_value()) << none;
  }
}

TEST(PowerCycleTest, APortThatWillNotComeBackOnIsTriedAgainThenReported) {
  FakeHub hub;
  hub.refuse_on = true;
  PowerCycler cycler(true, &hub, 10s, 2s);
  const Clock::time_point t0{};
  ASSERT_TRUE(cycler.Consider({2, kPlace, "UNIT1", CycleCause::kStuck}, t0).cycled);
  std::vector<PowerBack> reported;
  // With 2 s off, the tries fall at 2, 3, 4, 5 and 6 s: each refusal sets the next a second later,
  // and the fifth is reported. The 30 s bound ends the loop should nothing be reported.
  for (auto t = t0; t < t0 + 30s && reported.empty(); t += 500ms) reported = cycler.DuePowerOn(t);
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ("stalled", reported[0].status.message());
  EXPECT_EQ(6u, hub.calls.size());  // off, then five times on
  // The station stopping asks for every port's power once more.
  hub.refuse_on = false;
  // Another unit, since UNIT1 has had its one cycle.
  ASSERT_TRUE(cycler.Consider({3, "usb-3-1.5", "UNIT2", CycleCause::kStuck}, t0).cycled);
  const std::vector<PowerBack> last = cycler.PowerOnAll();
  // Port 2 is absent: its entry was dropped when its fifth refusal was reported.
  ASSERT_EQ(1u, last.size());
  EXPECT_EQ(3, last[0].port);
  // PowerOnAll emptied the list, so port 3 is not turned on a second time.
  EXPECT_TRUE(cycler.DuePowerOn(t0 + 60s).empty());
}

}  // namespace
}  // namespace station
