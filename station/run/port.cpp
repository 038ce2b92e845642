/*
 * Decides how a port moves between states and what is shown of it. Events enter through
 * Port::Apply, which asks NextState for the matching table row and stores the result. A unit's
 * label travels beside the state: Label parks it in next_label, LabelArrived ties it to a
 * terminal, TakeLabelForRun hands it to the run, and LabelRunEnded may park it again. ViewOf
 * flattens the port and its run into one PortView and changes neither.
 */
#include "station/run/port.h"

#include "station/records/run_record.h"

namespace station {
namespace {

using S = PortState;
using E = PortEvent;

// The (from, event) pairs are unique and no row leads back to its own state, so row order carries
// no meaning and a match is a real change. New rows must keep to both rules.
struct Transition {
  S from;
  E event;
  S to;
};

// Every change a port can make; any other (state, event) keeps the state.
constexpr Transition kTransitions[] = {
    {S::kEmpty, E::kArrive, S::kPresent},

    {S::kPresent, E::kLeave, S::kEmpty},
    {S::kPresent, E::kStart, S::kFlashing},
    {S::kPresent, E::kDefer, S::kWaiting},
    {S::kPresent, E::kNoFirmware, S::kNoFirmware},
    {S::kPresent, E::kCannotStart, S::kAttached},
    // A worker an earlier station left on this terminal has ended and its
    // run was recorded (as for kWaiting below): the terminal is not run again.
    {S::kPresent, E::kRunEnded, S::kAttached},
    {S::kPresent, E::kBootloaderDone, S::kRestarting},

    {S::kWaiting, E::kLeave, S::kEmpty},
    {S::kWaiting, E::kStart, S::kFlashing},
    {S::kWaiting, E::kNoFirmware, S::kNoFirmware},
    {S::kWaiting, E::kCannotStart, S::kAttached},
    // Its start waited for a worker an earlier station left on the same
    // terminal: that run was recorded.
    {S::kWaiting, E::kRunEnded, S::kAttached},
    {S::kWaiting, E::kBootloaderDone, S::kRestarting},

    // Tried again on every tick: a package added starts it.
    {S::kNoFirmware, E::kLeave, S::kEmpty},
    {S::kNoFirmware, E::kStart, S::kFlashing},
    {S::kNoFirmware, E::kDefer, S::kWaiting},
    {S::kNoFirmware, E::kCannotStart, S::kAttached},
    {S::kNoFirmware, E::kQueue, S::kQueued},

    // Tried again on every tick and whenever a run of its hub ends.
    {S::kPresent, E::kQueue, S::kQueued},
    {S::kWaiting, E::kQueue, S::kQueued},
    {S::kQueued, E::kLeave, S::kEmpty},
    {S::kQueued, E::kStart, S::kFlashing},
    {S::kQueued, E::kDefer, S::kWaiting},
    {S::kQueued, E::kNoFirmware, S::kNoFirmware},
    {S::kQueued, E::kCannotStart, S::kAttached},
    {S::kQueued, E::kRunEnded, S::kAttached},
    {S::kQueued, E::kBootloaderDone, S::kRestarting},

    {S::kRestarting, E::kLeave, S::kEmpty},
    {S::kAttached, E::kLeave, S::kEmpty},

    {S::kFlashing, E::kLeave, S::kFlashingGone},
    {S::kFlashing, E::kSilent, S::kStuck},
    {S::kFlashing, E::kRunEnded, S::kAttached},
    {S::kFlashing, E::kBootloaderDone, S::kRestarting},
    {S::kFlashing, E::kRetry, S::kPresent},

    {S::kStuck, E::kLeave, S::kStuckGone},
    {S::kStuck, E::kAlive, S::kFlashing},
    {S::kStuck, E::kRunEnded, S::kAttached},
    {S::kStuck, E::kBootloaderDone, S::kRestarting},
    {S::kStuck, E::kRetry, S::kPresent},

    // The terminal left during the run: a terminal attached now is a new
    // arrival, whatever its serial, and waits for the run to end.
    {S::kFlashingGone, E::kArrive, S::kFlashingNext},
    {S::kFlashingGone, E::kSilent, S::kStuckGone},
    {S::kFlashingGone, E::kRunEnded, S::kEmpty},
    {S::kFlashingGone, E::kBootloaderDone, S::kEmpty},

    {S::kStuckGone, E::kArrive, S::kStuckNext},
    {S::kStuckGone, E::kAlive, S::kFlashingGone},
    {S::kStuckGone, E::kRunEnded, S::kEmpty},
    {S::kStuckGone, E::kBootloaderDone, S::kEmpty},

    {S::kFlashingNext, E::kLeave, S::kFlashingGone},
    {S::kFlashingNext, E::kSilent, S::kStuckNext},
    {S::kFlashingNext, E::kRunEnded, S::kPresent},
    {S::kFlashingNext, E::kBootloaderDone, S::kPresent},

    {S::kStuckNext, E::kLeave, S::kStuckGone},
    {S::kStuckNext, E::kAlive, S::kFlashingNext},
    {S::kStuckNext, E::kRunEnded, S::kPresent},
    {S::kStuckNext, E::kBootloaderDone, S::kPresent},
};

}  // namespace

// In kFlashing, the events kLeave, kArrive and kRunEnded lead through kFlashingGone and
// kFlashingNext to kPresent, ready for the newcomer's start. kRetry has rows from kFlashing and
// kStuck only: once the run's terminal has left, it takes kRunEnded or kBootloaderDone to get out
// of the run states.
PortState NextState(PortState state, PortEvent event) {
  for (const Transition& t : kTransitions) {
    if (t.from == state && t.event == event) return t.to;
  }
  return state;
}

// Several states share a name, so the text cannot be turned back into a state.
const char* StateName(PortState state) {
  switch (state) {
    case S::kEmpty:
      return "empty";
    case S::kPresent:
    case S::kRestarting:
      return "present";
    case S::kWaiting:
      return "waiting";
    case S::kNoFirmware:
      return "no_firmware";
    case S::kQueued:
      return "queued";
    case S::kFlashing:
    case S::kFlashingGone:
    case S::kFlashingNext:
      return "flashing";
    case S::kStuck:
    case S::kStuckGone:
    case S::kStuckNext:
      return "stuck";
    case S::kAttached:
      return "attached";
  }
  // Reached only by a value outside the enumerators, since the switch names each of them.
  return "?";
}

const char* WhyNotStarted(PortState state) {
  if (state == S::kQueued) return "waiting for the hub";
  return state == S::kNoFirmware ? "no firmware package installed" : "";
}

bool WaitsToStart(PortState state) {
  return state == S::kWaiting || state == S::kNoFirmware || state == S::kQueued;
}

bool RunTerminalLeft(PortState state) {
  return state == S::kFlashingGone || state == S::kStuckGone || state == S::kFlashingNext ||
         state == S::kStuckNext;
}

// A new state with a worker must be counted here, or Label would park a label meant for the
// running worker.
bool HasRun(PortState state) {
  return state == S::kFlashing || state == S::kStuck || RunTerminalLeft(state);
}

bool Port::Apply(PortEvent event) {
  const PortState next = NextState(state_, event);
  // False also tells the caller that the event meant nothing here, such as kArrive in kAttached,
  // which needs a kLeave first.
  if (next == state_) return false;
  state_ = next;
  return true;
}

std::string ImageText(const RunProgress& p) {
  if (p.images_started <= 0) return "";
  return "#" + std::to_string(p.images_started) + (p.partition.empty() ? "" : " " + p.partition);
}

bool Port::Label(std::string label) {
  if (HasRun(state_)) return true;
  // terminal still holds the last unit after it left, so the state decides: in kEmpty, kAttached
  // or kRestarting the holder stays empty and the label goes to the next arrival.
  const bool unit_waits = state_ == S::kPresent || WaitsToStart(state_);
  next_label = PendingLabel{std::move(label), unit_waits ? terminal.physical_id : ""};
  return false;
}

void Port::LabelArrived(const std::string& physical_id) {
  // A label already tied to a terminal keeps its holder, so a different arrival cannot take it
  // over.
  if (next_label && next_label->holder.empty()) next_label->holder = physical_id;
}

void Port::LabelLeft(const std::string& physical_id) {
  if (next_label && next_label->holder == physical_id) next_label.reset();
  needs_label = false;
}

std::string Port::TakeLabelForRun() {
  std::string label = next_label ? std::move(next_label->text) : "";
  // Moving the text out leaves next_label engaged; without the reset the next run would take an
  // emptied label.
  next_label.reset();
  needs_label = false;
  return label;
}

void Port::LabelRunEnded(const std::string& run_label, bool retry, bool second_run) {
  if ((retry || second_run) && !next_label && !run_label.empty()) {
    // A retried unit is still attached and sends no new arrival, so the label is tied to it at
    // once. For a second run the holder stays empty until LabelArrived fills it on the unit's
    // return.
    next_label = PendingLabel{run_label, retry ? terminal.physical_id : ""};
  }
}

PortView ViewOf(const Port& port) {
  PortView v;
  v.port = port.index();
  v.state = StateName(port.state());
  v.serial = port.terminal.serial;
  v.hub = port.terminal.hub;
  v.last_result = port.last_result;
  // held_because counts only in kNoFirmware; text left over from then is ignored in other states.
  v.reason = port.state() == PortState::kNoFirmware && !port.held_because.empty()
                 ? port.held_because
                 : WhyNotStarted(port.state());
  v.result_ms = port.last_result_ms;
  v.result_image = port.last_image;
  v.record = port.last_record;
  v.label = port.next_label ? port.next_label->text : port.last_label;
  v.scan_label = port.needs_label;
  if (v.scan_label) v.reason = "scan label";
  // The run's values replace those set above: in kFlashingNext port.terminal is already the
  // newcomer, while the progress belongs to the unit the run was started for.
  if (const WorkerRun* run = port.run.get()) {
    v.label = run->label;
    const RunProgress& p = run->progress;
    v.serial = run->terminal().serial;
    v.hub = run->terminal().hub;
    v.percent = p.percent;
    v.failure_text = p.failure_text;
    v.image = ImageText(p);
    v.started_ms = run->started_ms();
    v.retry = RetryText(run->attempt);
  } else {
    v.second_run = port.last_result.starts_with(kResultBootloader);
  }
  return v;
}

}  // namespace station
