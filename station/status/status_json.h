// JsonStatus: the one place where a station event becomes JSON,
// {"event": name, fields...}, for `run --json`, the plain lines and the
// dashboard's /api/events alike. Each edge adds its own "time" (seconds on
// standard output, milliseconds on the web) and decides what to do with the
// object in Emit().
#pragma once

#include <nlohmann/json.hpp>

#include "station/status/station_status.h"

namespace station {

// A port as /api/ports, the snapshot and the port events carry it.
nlohmann::json PortViewJson(const PortView& v);

// An alert as its JSON carries it, in the station's events and as the
// alert address gets it (with the time and the station added there).
nlohmann::json AlertJson(const AlertEvent& e);

// "waiting for the runs on ports 2 and 5 to end; a second Ctrl-C ends them".
std::string StoppingText(const StoppingEvent& e);

class JsonStatus : public StationStatus {
 public:
  void Ready(const ReadyEvent& e) override;
  void Arrived(const ArrivedEvent& e) override;
  void Left(const LeftEvent& e) override;
  void Refused(const RefusedEvent& e) override;
  void Deferred(const DeferredEvent& e) override;
  void Started(const StartedEvent& e) override;
  void StatusCode(const StatusCodeEvent& e) override;
  void Image(const ImageEvent& e) override;
  void Progress(const ProgressEvent& e) override;
  void FailureText(const FailureTextEvent& e) override;
  void NoMatch(const NoMatchEvent& e) override;
  void Stuck(const StuckEvent& e) override;
  void PowerCycle(const PowerCycleEvent& e) override;
  void PowerOn(const PowerOnEvent& e) override;
  void Alive(const AliveEvent& e) override;
  void Ended(const EndedEvent& e) override;
  void Records(const RecordsStatusEvent& e) override;
  void Mes(const MesStatusEvent& e) override;
  void Alert(const AlertEvent& e) override;
  void RecordsPending(const RecordsPendingEvent& e) override;
  void Recorded(const RecordedEvent& e) override;
  void Labelled(const LabelledEvent& e) override;
  void Warning(const WarningEvent& e) override;
  void Error(const ErrorEvent& e) override;
  void Stopping(const StoppingEvent& e) override;
  void EndingWorkers(const StoppingEvent& e) override;
  void Stopped() override;
  void PortChanged(const PortView&) override {}
  void Tick(int64_t) override {}

 protected:
  // One event's JSON object, without "time".
  virtual void Emit(nlohmann::json event) = 0;
};

}  // namespace station
