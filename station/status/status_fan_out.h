// StatusFanOut: hands every status call to several sinks in turn (the
// terminal view and, with --web, the dashboard).
#pragma once

#include <utility>
#include <vector>

#include "station/status/station_status.h"

namespace station {

// Passes each status call on to the sinks one after another, in the order of the vector and within
// the caller's own call, so a slow sink delays those behind it and an exception from one keeps the
// call from the rest. The overrides that take an argument go through Each() with a pointer to the
// matching StationStatus method; Stopped() has its own loop. Every sink gets the same event object
// by reference, not a copy. With no sinks, each call does nothing.
class StatusFanOut : public StationStatus {
 public:
  // The sinks are borrowed and must outlive the fan-out.
  explicit StatusFanOut(std::vector<StationStatus*> sinks) : sinks_(std::move(sinks)) {}

  void Ready(const ReadyEvent& e) override { Each(&StationStatus::Ready, e); }
  void Arrived(const ArrivedEvent& e) override { Each(&StationStatus::Arrived, e); }
  void Left(const LeftEvent& e) override { Each(&StationStatus::Left, e); }
  void Refused(const RefusedEvent& e) override { Each(&StationStatus::Refused, e); }
  void Deferred(const DeferredEvent& e) override { Each(&StationStatus::Deferred, e); }
  void Started(const StartedEvent& e) override { Each(&StationStatus::Started, e); }
  void StatusCode(const StatusCodeEvent& e) override { Each(&StationStatus::StatusCode, e); }
  void Image(const ImageEvent& e) override { Each(&StationStatus::Image, e); }
  void Progress(const ProgressEvent& e) override { Each(&StationStatus::Progress, e); }
  void FailureText(const FailureTextEvent& e) override { Each(&StationStatus::FailureText, e); }
  void NoMatch(const NoMatchEvent& e) override { Each(&StationStatus::NoMatch, e); }
  void Stuck(const StuckEvent& e) override { Each(&StationStatus::Stuck, e); }
  void PowerCycle(const PowerCycleEvent& e) override { Each(&StationStatus::PowerCycle, e); }
  void PowerOn(const PowerOnEvent& e) override { Each(&StationStatus::PowerOn, e); }
  void Alive(const AliveEvent& e) override { Each(&StationStatus::Alive, e); }
  void Ended(const EndedEvent& e) override { Each(&StationStatus::Ended, e); }
  void Records(const RecordsStatusEvent& e) override { Each(&StationStatus::Records, e); }
  void Mes(const MesStatusEvent& e) override { Each(&StationStatus::Mes, e); }
  void Alert(const AlertEvent& e) override { Each(&StationStatus::Alert, e); }
  void RecordsPending(const RecordsPendingEvent& e) override {
    Each(&StationStatus::RecordsPending, e);
  }
  void Recorded(const RecordedEvent& e) override { Each(&StationStatus::Recorded, e); }
  void Labelled(const LabelledEvent& e) override { Each(&StationStatus::Labelled, e); }
  void Warning(const WarningEvent& e) override { Each(&StationStatus::Warning, e); }
  void Error(const ErrorEvent& e) override { Each(&StationStatus::Error, e); }
  void Stopping(const StoppingEvent& e) override { Each(&StationStatus::Stopping, e); }
  // Takes the same event type as Stopping(), so only the method pointer tells the two calls apart.
  void EndingWorkers(const StoppingEvent& e) override { Each(&StationStatus::EndingWorkers, e); }
  // There is no argument to pass, which Each() requires, so the loop is written out here.
  void Stopped() override {
    for (StationStatus* s : sinks_) s->Stopped();
  }
  void PortChanged(const PortView& port) override { Each(&StationStatus::PortChanged, port); }
  void Tick(int64_t now_ms) override { Each(&StationStatus::Tick, now_ms); }

 private:
  // Method and Arg are deduced separately, which lets one template serve the event structs, a
  // PortView and Tick's plain integer.
  template <typename Method, typename Arg>
  void Each(Method method, const Arg& arg) {
    // A call through a pointer to a virtual method still dispatches on the object, so
    // &StationStatus::Ready runs each sink's own override. Pointers are not checked: none may be
    // null.
    for (StationStatus* s : sinks_) (s->*method)(arg);
  }

  // Set once by the constructor; the order here is the order of the calls.
  std::vector<StationStatus*> sinks_;
};

}  // namespace station
