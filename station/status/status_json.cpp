/*
 * Builds one JSON object per station event and passes it to Emit(), where the subclass decides
 * what becomes of it. Fields that always apply go into the initializer; optional ones are added
 * afterwards, only when set, so a missing key means the event has no such value. The exception is
 * a run without a record number, which is written as an explicit null. PortViewJson, AlertJson and
 * StoppingText are free functions, usable without a JsonStatus. Nothing is remembered between
 * events.
 */
#include "station/status/status_json.h"

namespace station {
namespace {

using nlohmann::json;

// An optional port: left out when the event concerns no port.
json Reason(const char* name, const std::optional<int>& port, const std::string& reason) {
  // nlohmann::json reads a list of pairs that each begin with a string as an object, not as an
  // array of arrays.
  json j = {{"event", name}, {"reason", reason}};
  // Tests whether a port is present, not its value, so a port 0 would still be written.
  if (port) j["port"] = *port;
  return j;
}

}  // namespace

// Every field is written even when empty or zero, unlike the optional fields of the events. The
// object has no "event" key.
nlohmann::json PortViewJson(const PortView& v) {
  return {{"port", v.port},
          {"serial", v.serial},
          {"state", v.state},
          {"hub", v.hub},
          {"percent", v.percent},
          {"image", v.image},
          {"started_ms", v.started_ms},
          {"last_result", v.last_result},
          {"failure_text", v.failure_text},
          {"reason", v.reason},
          {"result_ms", v.result_ms},
          {"result_image", v.result_image},
          {"record", v.record},
          {"second_run", v.second_run},
          {"label", v.label},
          {"scan_label", v.scan_label},
          {"retry", v.retry}};
}

void JsonStatus::Ready(const ReadyEvent& e) {
  json j = {{"event", "ready"},     {"caption", e.caption}, {"dir", e.dir}, {"ports", e.ports},
            {"devices", e.devices}, {"link", e.link},       {"usb", e.usb}};
  // An empty string stands for "not in use" here, so the key is left out rather than sent as "".
  if (!e.db.empty()) j["db"] = e.db;
  if (!e.web.empty()) j["web"] = e.web;
  Emit(std::move(j));
}

void JsonStatus::Arrived(const ArrivedEvent& e) {
  Emit({{"event", "arrived"},
        {"port", e.port},
        {"serial", e.serial},
        {"path", e.path},
        {"id", e.id}});
}

void JsonStatus::Left(const LeftEvent& e) {
  Emit({{"event", "left"}, {"port", e.port}, {"serial", e.serial}});
}

void JsonStatus::Refused(const RefusedEvent& e) {
  Emit({{"event", "refused"}, {"id", e.id}, {"reason", e.reason}});
}

void JsonStatus::Deferred(const DeferredEvent& e) { Emit(Reason("deferred", e.port, e.reason)); }

void JsonStatus::Started(const StartedEvent& e) {
  json j = {{"event", "started"},
            {"port", e.port},
            {"serial", e.serial},
            {"pid", e.pid},
            {"argument", e.argument}};
  // Present only for a repeated start, with text such as "retry 1 of 2".
  if (!e.retry.empty()) j["retry"] = e.retry;
  Emit(std::move(j));
}

void JsonStatus::StatusCode(const StatusCodeEvent& e) {
  Emit({{"event", "status"}, {"port", e.port}, {"code", e.code}});
}

void JsonStatus::Image(const ImageEvent& e) {
  Emit({{"event", "image"}, {"port", e.port}, {"image", e.image}});
}

void JsonStatus::Progress(const ProgressEvent& e) {
  Emit({{"event", "progress"}, {"port", e.port}, {"percent", e.percent}});
}

void JsonStatus::FailureText(const FailureTextEvent& e) {
  Emit({{"event", "failure_text"}, {"port", e.port}, {"text", e.text}});
}

void JsonStatus::NoMatch(const NoMatchEvent& e) { Emit({{"event", "no_match"}, {"port", e.port}}); }

void JsonStatus::Stuck(const StuckEvent& e) {
  Emit({{"event", "stuck"},
        {"port", e.port},
        {"serial", e.serial},
        {"silent_seconds", e.silent_seconds}});
}

void JsonStatus::PowerCycle(const PowerCycleEvent& e) {
  json j = {{"event", "power_cycle"}, {"port", e.port},     {"serial", e.serial},
            {"cause", e.cause},       {"cycled", e.cycled}, {"hub", e.hub}};
  // The reason explains why the port was not cycled; when cycled is true, any text in e.reason is
  // dropped.
  if (!e.cycled) j["reason"] = e.reason;
  Emit(j);
}

void JsonStatus::PowerOn(const PowerOnEvent& e) {
  Emit({{"event", "power_on"}, {"port", e.port}, {"serial", e.serial}, {"hub", e.hub}});
}

void JsonStatus::Alive(const AliveEvent& e) { Emit({{"event", "alive"}, {"port", e.port}}); }

void JsonStatus::Ended(const EndedEvent& e) {
  json j = {{"event", "ended"},   {"port", e.port},     {"serial", e.serial},
            {"result", e.result}, {"record", e.record}, {"seconds", e.seconds}};
  // Record 0 means the run has no number yet. The 0 set above is overwritten with null and
  // "pending" is added, so no reader takes 0 for a real record; a Recorded event can carry the
  // number later.
  if (e.record == 0) {
    j["record"] = nullptr;
    j["pending"] = true;
  }
  if (!e.text.empty()) j["text"] = e.text;
  // Exit code 0 is a value like any other and is written; only an absent one is left out. The same
  // holds for the signal below.
  if (e.exit_code) j["exit_code"] = *e.exit_code;
  if (e.signal) j["signal"] = *e.signal;
  Emit(std::move(j));
}

void JsonStatus::Records(const RecordsStatusEvent& e) {
  Emit({{"event", "records"},
        {"text", e.text},
        {"reachable", e.reachable},
        {"queued", e.queued},
        {"sent", e.sent}});
}

void JsonStatus::Mes(const MesStatusEvent& e) {
  Emit({{"event", "mes"},
        {"text", e.text},
        {"reachable", e.reachable},
        {"queued", e.queued},
        {"sent", e.sent}});
}

// Turns the raised flag into the word "raised" or "cleared" and adds the port only for an alert
// that concerns one.
nlohmann::json AlertJson(const AlertEvent& e) {
  nlohmann::json j = {{"event", "alert"},
                      {"rule", e.rule},
                      {"state", e.raised ? "raised" : "cleared"},
                      {"text", e.text}};
  if (e.port) j["port"] = *e.port;
  return j;
}

void JsonStatus::Alert(const AlertEvent& e) { Emit(AlertJson(e)); }

void JsonStatus::RecordsPending(const RecordsPendingEvent& e) {
  Emit({{"event", "records_pending"}, {"pending", e.pending}, {"text", e.text}});
}

void JsonStatus::Recorded(const RecordedEvent& e) {
  Emit({{"event", "recorded"}, {"port", e.port}, {"serial", e.serial}, {"record", e.record}});
}

void JsonStatus::Labelled(const LabelledEvent& e) {
  // "bound" tells which run the label goes to: the one in progress on the port, or the next one to
  // start there.
  Emit({{"event", "labelled"},
        {"port", e.port},
        {"label", e.label},
        {"bound", e.running ? "running run" : "next run"}});
}

void JsonStatus::Warning(const WarningEvent& e) { Emit(Reason("warning", e.port, e.reason)); }

void JsonStatus::Error(const ErrorEvent& e) { Emit(Reason("error", e.port, e.reason)); }

// What a person who pressed Ctrl-C must know: what the station still waits
// for, and how not to wait.
std::string StoppingText(const StoppingEvent& e) {
  // Without this return the text below would name no port at all.
  if (e.ports.empty()) return "no run to wait for";
  std::string ports;
  for (size_t i = 0; i < e.ports.size(); ++i) {
    // The separator goes before each number: none before the first, " and " before the last, ", "
    // otherwise. Ports 2, 5 and 16 give "2, 5 and 16"; a single port matches the first test and
    // gets no " and ".
    ports += (i == 0 ? "" : i + 1 == e.ports.size() ? " and " : ", ") + std::to_string(e.ports[i]);
  }
  const bool one = e.ports.size() == 1;
  // Starts from a std::string because two plain literals cannot be joined with +. One port gives
  // "the run on port 3 ... ends it", several give "the runs on ports ... ends them".
  return std::string("waiting for the run") + (one ? " on port " : "s on ports ") + ports +
         " to end; a second " + (e.from_terminal ? "Ctrl-C" : "stop signal") + " ends " +
         (one ? "it" : "them");
}

// The text is made from e.ports alone, while "running" is passed on as given; the two are not
// checked against each other.
void JsonStatus::Stopping(const StoppingEvent& e) {
  Emit({{"event", "stopping"}, {"running", e.running}, {"ports", e.ports},
        {"text", StoppingText(e)}});
}

void JsonStatus::EndingWorkers(const StoppingEvent& e) {
  Emit({{"event", "ending_workers"}, {"running", e.running}});
}

void JsonStatus::Stopped() { Emit({{"event", "stopped"}}); }

}  // namespace station
