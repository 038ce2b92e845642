// DashboardStatus: the dashboard as a StationStatus sink. Every event goes
// to /api/events as `run --json` prints it (the same JSON, time in
// milliseconds), whatever the station prints on its own output; port
// changes and the records' state update what a new viewer starts from.
#pragma once

#include "station/status/status_json.h"
#include "station/web/dashboard.h"

namespace station {

class DashboardStatus : public JsonStatus {
 public:
  // `dashboard` is borrowed and must outlive this.
  explicit DashboardStatus(Dashboard& dashboard) : dashboard_(dashboard) {}

  void Ready(const ReadyEvent& e) override;
  void Records(const RecordsStatusEvent& e) override;
  void RecordsPending(const RecordsPendingEvent& e) override;
  void PortChanged(const PortView& port) override;

 protected:
  void Emit(nlohmann::json event) override;

 private:
  Dashboard& dashboard_;
};

}  // namespace station
