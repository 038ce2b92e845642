// A port of the station: one PortState, changed only by Port::Apply through
// the transition table NextState (event x state -> state), and the name
// each state is shown by. The terminal a run was started for is kept by
// its WorkerRun, never by the port: a port only knows what is attached now.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "station/run/worker_run.h"
#include "station/status/station_status.h"

namespace station {

enum class PortState {
  kEmpty,         // nothing attached, no run
  kPresent,       // a terminal attached and not started: started at once (it
                  // stays here only while the station stops)
  kWaiting,       // a terminal attached whose start waits for a package change
  kNoFirmware,    // a terminal attached, no package a worker would flash:
                  // started once one is added
  kRestarting,    // its boot loader was updated: attached until it restarts
  kFlashing,      // its worker runs, the terminal attached
  kStuck,         // its worker runs but has been silent too long
  kFlashingGone,  // its worker runs, the terminal it was started for left
  kStuckGone,
  kFlashingNext,  // ... and another terminal (or the same, again) is
  kStuckNext,     // attached: a new arrival, started when the run ends
  kAttached,      // its run is over: attached until it is unplugged
  kQueued,        // a terminal attached whose start waits for a place on its hub
                  // (hub_stagger_ms=, hub_runs=): started in the order they came
};

enum class PortEvent {
  kArrive,          // a terminal was attached
  kLeave,           // the attached terminal left
  kStart,           // a worker was started for the attached terminal
  kDefer,           // a start must wait for a package change
  kNoFirmware,      // a start must wait for a package to be added
  kCannotStart,     // the worker could not be started
  kSilent,          // the worker has been silent for stuck_seconds
  kAlive,           // a stuck worker spoke again
  kRunEnded,        // the run was recorded
  kBootloaderDone,  // the run was recorded: the boot loader was updated
  kRetry,           // the run was recorded: it failed for a passing reason
                    // and its terminal, still attached, is run again
  kQueue,           // a start must wait for a place on the terminal's hub
};

// The transition table: a pure function. An event that means nothing in a
// state (a second arrival, a leave of nothing) leaves it as it is.
PortState NextState(PortState state, PortEvent event);

// "empty", "present", "waiting", "no_firmware", "queued", "flashing",
// "stuck", "attached": as the
// table, --json's ports and the dashboard show it.
const char* StateName(PortState state);

// Why a terminal attached in `state` is not started; empty when nothing
// holds it back.
const char* WhyNotStarted(PortState state);

// Whether a terminal attached in `state` is tried again on every tick
// (waiting, no_firmware, queued): a package change or a place on its hub
// may let it start.
bool WaitsToStart(PortState state);

// Whether a worker runs in `state`.
bool HasRun(PortState state);

// Whether the terminal a run was started for left during it.
bool RunTerminalLeft(PortState state);

// A label scanned for a port's unit, waiting for the unit's run.
struct PendingLabel {
  std::string text;
  // The physical id of the attached terminal it was scanned for; empty: for
  // the next terminal to arrive.
  std::string holder;
  bool operator==(const PendingLabel&) const = default;
};

class Port {
 public:
  explicit Port(int index) : index_(index) {}
  int index() const { return index_; }
  PortState state() const { return state_; }
  // The one place where a port changes state. True when it changed.
  bool Apply(PortEvent event);

  // The last attached terminal (kept after it left, for the view).
  Terminal terminal;
  // Set exactly while HasRun(state()).
  std::unique_ptr<WorkerRun> run;
  // What the next run of the attached terminal is: a retry after a passing
  // failure, or (by default) a first run.
  Attempt next_attempt;
  // Why a no_firmware port holds its terminal when packages are installed
  // (their signatures refused); empty for none installed.
  std::string held_because;
  std::string last_result;
  // Of the last run, for the view: when it ended, the image it was at, and
  // its record (0 while that waits for the station's file).
  int64_t last_result_ms = 0;
  std::string last_image;
  int64_t last_record = 0;
  std::string last_label;
  // The view last handed to the status sinks.
  PortView shown;

  // Unit labels: the one waiting for the next run (the running run keeps
  // its own, WorkerRun::label).
  std::optional<PendingLabel> next_label;
  // A start held by require_label until the unit has a label.
  bool needs_label = false;
  // Its place in its hub's queue (hub_stagger_ms=, hub_runs=): the ticket
  // it first waited with, kept until it starts or leaves; 0 while it is not
  // queued.
  uint64_t hub_ticket = 0;
  // Where `label` goes: true for the running run (the caller hands it to
  // the run); otherwise it waits for the next run of the unit attached and
  // not yet run, or (none attached, or attached and done) of the next unit
  // to arrive. A newer label replaces an older one.
  bool Label(std::string label);
  // A terminal arrived (`physical_id`) or left: a label waiting for the
  // next unit is the arrival's; one scanned for a unit that leaves before
  // its run leaves with it, never passing to the next unit.
  void LabelArrived(const std::string& physical_id);
  void LabelLeft(const std::string& physical_id);
  // At a start: the waiting label, now the run's ("" for none).
  std::string TakeLabelForRun();
  // At the end of a run labelled `run_label`: the same unit's next run (a
  // retry while it stays attached, `retry`; its second run after a
  // boot-loader update, which comes back as a new arrival) keeps the label
  // unless a newer one waits.
  void LabelRunEnded(const std::string& run_label, bool retry, bool second_run);

 private:
  int index_;
  PortState state_ = PortState::kEmpty;
};

// "#2 system": the image step a run is at, "" before its first.
std::string ImageText(const RunProgress& progress);

// The port as the status sinks show it: the running worker's terminal and
// progress while there is one, else the last attached terminal.
PortView ViewOf(const Port& port);

}  // namespace station
