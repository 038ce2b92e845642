// station/status/: what the running station tells the people and programs
// watching it, as one typed call per kind of event (in the way of
// platform::StationObserver): the run loop (run/) calls a StationStatus; the
// terminal view (view/) and the web dashboard (web/) implement it, and a
// fan-out hands each call to both. An event becomes JSON in one place,
// status_json.h, for `run --json`, plain lines and /api/events alike. This
// room owns the interface, the port view, the JSON form and the fan-out;
// it includes nothing of the station but common/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace station {

// One port as the table and the dashboard show it.
struct PortView {
  int port = 0;
  std::string serial;
  std::string state;  // empty, present, waiting, no_firmware, queued, flashing, stuck, attached
  // The hub its terminal shares with others ("usb-3-1", "sim-hub-<hash>"):
  // the running unit's, else the last attached one's; empty for none known.
  std::string hub;
  int percent = -1;        // the current image's, -1 when none
  std::string image;       // "#2 system"
  int64_t started_ms = 0;  // of the running worker; 0 when none
  std::string last_result;
  std::string failure_text;  // the running worker's, once it has sent one
  std::string reason;        // why the attached terminal is not started, or empty
  // The last run of the port, kept after its terminal left: when it ended,
  // the image it was at ("#2 system") and its record (0 while the record
  // waits for the station's file).
  int64_t result_ms = 0;
  std::string result_image;
  int64_t record = 0;
  // Its boot loader was updated: the terminal comes back for its second run.
  bool second_run = false;
  // The running worker's "retry 2 of 3" after a passing failure; empty for
  // a first run.
  std::string retry;
  // The unit's label: the running run's, else the one waiting for the next
  // run, else the last run's; empty for none. `scan_label`: the port holds its unit until one is
  // scanned (require_label=1).
  std::string label;
  bool scan_label = false;

  bool operator==(const PortView&) const = default;
};

// The events, field for field as their JSON carries them (docs/station.md).
// An empty text or an absent optional is left out of the JSON where noted.
struct ReadyEvent {
  std::string caption;
  std::string dir;
  int ports = 0;
  std::string devices;  // the simulated terminals' folder
  std::string link;     // the station link's socket
  std::string usb;      // "on", or "off: <why>"
  std::string db;       // masked URI; left out when empty
  std::string web;      // the dashboard's address; left out when empty
};
struct ArrivedEvent {
  int port = 0;
  std::string serial;
  std::string path;  // interface path
  std::string id;    // physical id
};
struct LeftEvent {
  int port = 0;
  std::string serial;
};
struct RefusedEvent {
  std::string id;
  std::string reason;
};
struct DeferredEvent {
  int port = 0;
  std::string reason;
};
struct StartedEvent {
  int port = 0;
  std::string serial;
  int pid = 0;
  std::string argument;
  std::string retry;  // "retry 2 of 3"; left out when empty
};
struct StatusCodeEvent {  // a status code (1000 and above) that is not an image step
  int port = 0;
  int64_t code = 0;
};
struct ImageEvent {
  int port = 0;
  int image = 0;  // image steps begun
};
struct ProgressEvent {
  int port = 0;
  int64_t percent = 0;
};
struct FailureTextEvent {
  int port = 0;
  std::string text;
};
struct NoMatchEvent {
  int port = 0;
};
struct StuckEvent {
  int port = 0;
  std::string serial;
  int silent_seconds = 0;
};
// A unit's port power-cycled (power_cycle=1), or why not.
struct PowerCycleEvent {
  int port = 0;
  std::string serial;
  std::string cause;  // "stuck", "vanished"
  bool cycled = false;
  std::string hub;     // "port 2 of hub 3-1"; empty when it has none
  std::string reason;  // why not; empty when cycled
};
struct PowerOnEvent {  // the power of a cycled port back on
  int port = 0;
  std::string serial;
  std::string hub;
};
struct AliveEvent {
  int port = 0;
};
struct EndedEvent {
  int port = 0;
  std::string serial;
  std::string result;
  // The record's id; 0 while it waits for the station's file ("record":
  // null, "pending": true), until a RecordedEvent gives it.
  int64_t record = 0;
  double seconds = 0;
  std::string text;  // left out when empty
  std::optional<int> exit_code;
  std::optional<int> signal;
};
struct RecordsStatusEvent {  // the line's database came, went or has runs waiting
  std::string text;
  bool reachable = false;
  int64_t queued = 0;
  int64_t sent = 0;
};
struct MesStatusEvent {  // the plant's MES came, went or has runs waiting (mes_url=)
  std::string text;
  bool reachable = false;
  int64_t queued = 0;
  int64_t sent = 0;
};
// An alert rule's condition began ("raised") or ended ("cleared"): once
// per episode, not once per event.
struct AlertEvent {
  std::string rule;  // failures_in_row, yield, stuck, records_pending, db_away
  std::optional<int> port;  // for the rules of one port; left out otherwise
  std::string text;
  bool raised = true;
};
struct RecordsPendingEvent {  // runs waiting for the station's own file
  int64_t pending = 0;
  std::string text;  // "2 records pending: <why>"; empty once none waits
};
struct RecordedEvent {  // a run that waited is in the station's file now
  int port = 0;
  std::string serial;
  int64_t record = 0;
};
struct LabelledEvent {  // a label scanned for a port's unit
  int port = 0;
  std::string label;
  bool running = false;  // bound to the running run; else to the next run
};
struct WarningEvent {
  std::optional<int> port;
  std::string reason;
};
struct ErrorEvent {
  std::optional<int> port;
  std::string reason;
};
struct StoppingEvent {  // also the second stop's "ending_workers"
  int running = 0;
  std::vector<int> ports;  // the ports whose runs are waited for
  // A stop from the terminal (SIGINT) is repeated with Ctrl-C; one from a
  // service manager or kill(1) with a second signal.
  bool from_terminal = true;
};

class StationStatus {
 public:
  virtual ~StationStatus() = default;

  virtual void Ready(const ReadyEvent& e) = 0;
  virtual void Arrived(const ArrivedEvent& e) = 0;
  virtual void Left(const LeftEvent& e) = 0;
  virtual void Refused(const RefusedEvent& e) = 0;
  virtual void Deferred(const DeferredEvent& e) = 0;
  virtual void Started(const StartedEvent& e) = 0;
  virtual void StatusCode(const StatusCodeEvent& e) = 0;
  virtual void Image(const ImageEvent& e) = 0;
  virtual void Progress(const ProgressEvent& e) = 0;
  virtual void FailureText(const FailureTextEvent& e) = 0;
  virtual void NoMatch(const NoMatchEvent& e) = 0;
  virtual void Stuck(const StuckEvent& e) = 0;
  virtual void Alive(const AliveEvent& e) = 0;
  virtual void PowerCycle(const PowerCycleEvent& e) = 0;
  virtual void PowerOn(const PowerOnEvent& e) = 0;
  virtual void Ended(const EndedEvent& e) = 0;
  virtual void Records(const RecordsStatusEvent& e) = 0;
  virtual void Mes(const MesStatusEvent& e) = 0;
  virtual void Alert(const AlertEvent& e) = 0;
  virtual void RecordsPending(const RecordsPendingEvent& e) = 0;
  virtual void Recorded(const RecordedEvent& e) = 0;
  virtual void Labelled(const LabelledEvent& e) = 0;
  virtual void Warning(const WarningEvent& e) = 0;
  virtual void Error(const ErrorEvent& e) = 0;
  virtual void Stopping(const StoppingEvent& e) = 0;
  virtual void EndingWorkers(const StoppingEvent& e) = 0;
  virtual void Stopped() = 0;

  // Not events: a port's view changed (every percentage is passed on), and
  // the loop's tick (time moves for the elapsed columns), with the wall
  // clock in milliseconds.
  virtual void PortChanged(const PortView& port) = 0;
  virtual void Tick(int64_t now_ms) = 0;
};

}  // namespace station
