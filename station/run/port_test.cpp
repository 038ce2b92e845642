// The ports' transition table, case by case, and the walks through it that
// a terminal's life takes.
#include "station/run/port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station {
namespace {

using S = PortState;
using E = PortEvent;

// Each state by its own name (several share a shown name), in the enum's order.
const char* Name(S s) {
  static const char* const kNames[] = {
      "empty", "present",        "waiting",     "no firmware",    "restarting",  "flashing",
      "stuck", "flashing, gone", "stuck, gone", "flashing, next", "stuck, next", "attached",
      "queued"};
  return kNames[static_cast<int>(s)];
}

TEST(PortStateTest, TransitionTable) {
  struct Case {
    S from;
    E event;
    S to;
  };
  const Case cases[] = {
      // Arrivals: only to a port without a terminal.
      {S::kEmpty, E::kArrive, S::kPresent},
      {S::kPresent, E::kArrive, S::kPresent},
      {S::kAttached, E::kArrive, S::kAttached},
      {S::kFlashing, E::kArrive, S::kFlashing},
      {S::kFlashingGone, E::kArrive, S::kFlashingNext},
      {S::kStuckGone, E::kArrive, S::kStuckNext},
      {S::kFlashingNext, E::kArrive, S::kFlashingNext},
      // Leaving: a run goes on without its terminal.
      {S::kEmpty, E::kLeave, S::kEmpty},
      {S::kPresent, E::kLeave, S::kEmpty},
      {S::kWaiting, E::kLeave, S::kEmpty},
      {S::kRestarting, E::kLeave, S::kEmpty},
      {S::kAttached, E::kLeave, S::kEmpty},
      {S::kFlashing, E::kLeave, S::kFlashingGone},
      {S::kStuck, E::kLeave, S::kStuckGone},
      {S::kFlashingGone, E::kLeave, S::kFlashingGone},
      {S::kFlashingNext, E::kLeave, S::kFlashingGone},
      {S::kStuckNext, E::kLeave, S::kStuckGone},
      // Starting.
      {S::kPresent, E::kStart, S::kFlashing},
      {S::kWaiting, E::kStart, S::kFlashing},
      {S::kPresent, E::kDefer, S::kWaiting},
      {S::kWaiting, E::kDefer, S::kWaiting},
      {S::kPresent, E::kCannotStart, S::kAttached},
      {S::kWaiting, E::kCannotStart, S::kAttached},
      {S::kAttached, E::kStart, S::kAttached},
      // No package to flash: held until one is added, whatever else happens.
      {S::kPresent, E::kNoFirmware, S::kNoFirmware},
      {S::kWaiting, E::kNoFirmware, S::kNoFirmware},
      {S::kNoFirmware, E::kNoFirmware, S::kNoFirmware},
      {S::kNoFirmware, E::kStart, S::kFlashing},
      {S::kNoFirmware, E::kDefer, S::kWaiting},
      {S::kNoFirmware, E::kCannotStart, S::kAttached},
      {S::kNoFirmware, E::kLeave, S::kEmpty},
      {S::kNoFirmware, E::kArrive, S::kNoFirmware},
      {S::kAttached, E::kNoFirmware, S::kAttached},
      {S::kFlashing, E::kNoFirmware, S::kFlashing},
      {S::kRestarting, E::kStart, S::kRestarting},
      {S::kEmpty, E::kStart, S::kEmpty},
      // Silence and its end, whatever became of the terminal.
      {S::kFlashing, E::kSilent, S::kStuck},
      {S::kFlashingGone, E::kSilent, S::kStuckGone},
      {S::kFlashingNext, E::kSilent, S::kStuckNext},
      {S::kStuck, E::kSilent, S::kStuck},
      {S::kStuck, E::kAlive, S::kFlashing},
      {S::kStuckGone, E::kAlive, S::kFlashingGone},
      {S::kStuckNext, E::kAlive, S::kFlashingNext},
      {S::kFlashing, E::kAlive, S::kFlashing},
      {S::kAttached, E::kSilent, S::kAttached},
      // The end of a run.
      {S::kFlashing, E::kRunEnded, S::kAttached},
      {S::kStuck, E::kRunEnded, S::kAttached},
      {S::kFlashing, E::kBootloaderDone, S::kRestarting},
      {S::kStuck, E::kBootloaderDone, S::kRestarting},
      {S::kFlashingGone, E::kRunEnded, S::kEmpty},
      {S::kStuckGone, E::kBootloaderDone, S::kEmpty},
      {S::kFlashingNext, E::kRunEnded, S::kPresent},
      {S::kStuckNext, E::kRunEnded, S::kPresent},
      {S::kFlashingNext, E::kBootloaderDone, S::kPresent},
      {S::kEmpty, E::kRunEnded, S::kEmpty},
      // A passing failure: the terminal, still attached, is started again.
      {S::kFlashing, E::kRetry, S::kPresent},
      {S::kStuck, E::kRetry, S::kPresent},
      {S::kAttached, E::kRetry, S::kAttached},
      // A run an earlier station's worker made on the attached terminal was
      // recorded: it is not run again.
      {S::kPresent, E::kRunEnded, S::kAttached},
      {S::kWaiting, E::kRunEnded, S::kAttached},
      {S::kPresent, E::kBootloaderDone, S::kRestarting},
      {S::kWaiting, E::kBootloaderDone, S::kRestarting},
      // Waiting for a place on the hub (hub_runs=): started, unplugged, or
      // held for another reason, as any unit not yet started.
      {S::kPresent, E::kQueue, S::kQueued},
      {S::kWaiting, E::kQueue, S::kQueued},
      {S::kNoFirmware, E::kQueue, S::kQueued},
      {S::kQueued, E::kQueue, S::kQueued},
      {S::kQueued, E::kStart, S::kFlashing},
      {S::kQueued, E::kLeave, S::kEmpty},
      {S::kQueued, E::kArrive, S::kQueued},
      {S::kQueued, E::kDefer, S::kWaiting},
      {S::kQueued, E::kNoFirmware, S::kNoFirmware},
      {S::kQueued, E::kCannotStart, S::kAttached},
      {S::kQueued, E::kRunEnded, S::kAttached},
      {S::kQueued, E::kBootloaderDone, S::kRestarting},
      {S::kFlashing, E::kQueue, S::kFlashing},
      {S::kAttached, E::kQueue, S::kAttached},
      {S::kEmpty, E::kQueue, S::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.from)) + " + event " +
                 std::to_string(static_cast<int>(c.event)));
    EXPECT_STREQ(Name(c.to), Name(NextState(c.from, c.event)));
  }
}

TEST(PortStateTest, ShownNamesAndWhetherARunGoesOn) {
  struct Case {
    S state;
    const char* shown;
    bool run;
    bool left;
    const char* why_not_started;
  };
  const Case cases[] = {
      {S::kEmpty, "empty", false, false, ""},
      {S::kPresent, "present", false, false, ""},
      {S::kWaiting, "waiting", false, false, ""},
      {S::kNoFirmware, "no_firmware", false, false, "no firmware package installed"},
      {S::kRestarting, "present", false, false, ""},
      {S::kFlashing, "flashing", true, false, ""},
      {S::kStuck, "stuck", true, false, ""},
      {S::kFlashingGone, "flashing", true, true, ""},
      {S::kStuckGone, "stuck", true, true, ""},
      {S::kFlashingNext, "flashing", true, true, ""},
      {S::kStuckNext, "stuck", true, true, ""},
      {S::kAttached, "attached", false, false, ""},
      {S::kQueued, "queued", false, false, "waiting for the hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.state));
    EXPECT_STREQ(c.shown, StateName(c.state));
    EXPECT_EQ(c.run, HasRun(c.state));
    EXPECT_EQ(c.left, RunTerminalLeft(c.state));
    EXPECT_STREQ(c.why_not_started, WhyNotStarted(c.state));
  }
}

// A terminal pulled mid-run and another plugged into the same port before
// the run ends: the newcomer waits for the port and is started as a new
// arrival once the old run is recorded.
TEST(PortStateTest, TheNextTerminalWaitsForTheRunOfThePulledOne) {
  Port port(3);
  const std::vector<std::pair<E, S>> walk = {
      {E::kArrive, S::kPresent},      {E::kStart, S::kFlashing},    {E::kLeave, S::kFlashingGone},
      {E::kArrive, S::kFlashingNext}, {E::kSilent, S::kStuckNext},  {E::kRunEnded, S::kPresent},
      {E::kStart, S::kFlashing},      {E::kRunEnded, S::kAttached}, {E::kLeave, S::kEmpty},
  };
  for (const auto& [event, want] : walk) {
    EXPECT_TRUE(port.Apply(event));
    EXPECT_STREQ(Name(want), Name(port.state()));
  }
  EXPECT_FALSE(port.Apply(E::kLeave));
}

// Which run a unit's label goes to, walked through a port's life: steps
// are a(rrive) ID, l(eave), s(tart), L(abel) TEXT, and a run's end: d(one),
// r(etry), b(oot loader updated). Each run's label at its end is what its
// record keeps.
TEST(PortLabelTest, ALabelGoesToTheRunningRunOrTheNextRunOfItsUnit) {
  struct Step {
    char op;
    const char* arg;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> recorded;  // each run's label, in order
  };
  const Case cases[] = {
      {"scanned first, then plugged in", {{'L', "L1"}, {'a', "A"}, {'s', ""}, {'d', ""}}, {"L1"}},
      {"scanned while the unit flashes",
       {{'a', "A"}, {'s', ""}, {'L', "L1"}, {'d', ""}, {'l', ""}, {'a', "B"}, {'s', ""}, {'d', ""}},
       {"L1", ""}},
      {"a newer label replaces the older",
       {{'L', "L1"}, {'a', "A"}, {'L', "L2"}, {'s', ""}, {'d', ""}},
       {"L2"}},
      {"the unit leaves before its run: its label with it",
       {{'a', "A"}, {'L', "L1"}, {'l', ""}, {'a', "B"}, {'s', ""}, {'d', ""}},
       {""}},
      {"scanned for the next unit while a done one is attached",
       {{'a', "A"}, {'s', ""}, {'d', ""}, {'L', "L1"}, {'l', ""}, {'a', "B"}, {'s', ""}, {'d', ""}},
       {"", "L1"}},
      {"a retry keeps it",
       {{'L', "L1"}, {'a', "A"}, {'s', ""}, {'r', ""}, {'s', ""}, {'d', ""}},
       {"L1", "L1"}},
      {"a retried unit that leaves takes it along",
       {{'L', "L1"}, {'a', "A"}, {'s', ""}, {'r', ""}, {'l', ""}, {'a', "B"}, {'s', ""}, {'d', ""}},
       {"L1", ""}},
      {"the second run after a boot-loader update keeps it",
       {{'L', "L1"}, {'a', "A"}, {'s', ""}, {'b', ""}, {'l', ""}, {'a', "A"}, {'s', ""}, {'d', ""}},
       {"L1", "L1"}},
      {"unless a newer one came meanwhile",
       {{'L', "L1"},
        {'a', "A"},
        {'s', ""},
        {'b', ""},
        {'L', "L2"},
        {'l', ""},
        {'a', "A"},
        {'s', ""},
        {'d', ""}},
       {"L1", "L2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Port port(1);
    std::string run_label;  // what the running run holds
    std::vector<std::string> recorded;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case 'a':
          ASSERT_TRUE(port.Apply(E::kArrive));
          port.terminal.physical_id = step.arg;
          port.LabelArrived(step.arg);
          break;
        case 'l':
          ASSERT_TRUE(port.Apply(E::kLeave));
          port.LabelLeft(port.terminal.physical_id);
          break;
        case 's':
          ASSERT_TRUE(port.Apply(E::kStart));
          run_label = port.TakeLabelForRun();
          break;
        case 'L':
          EXPECT_EQ(HasRun(port.state()), port.Label(step.arg));
          if (HasRun(port.state())) run_label = step.arg;
          break;
        default:  // a run's end
          recorded.push_back(run_label);
          port.LabelRunEnded(run_label, step.op == 'r', step.op == 'b');
          ASSERT_TRUE(port.Apply(step.op == 'r'   ? E::kRetry
                                 : step.op == 'b' ? E::kBootloaderDone
                                                  : E::kRunEnded));
      }
    }
    EXPECT_EQ(c.recorded, recorded);
  }
}

}  // namespace
}  // namespace station
