/*
 * Hands the station's events on to the dashboard: Emit passes the JSON along as events, while
 * ports, record sink status and pending runs also go through setters of their own.
 */
#include "station/web/dashboard_status.h"

namespace station {

void DashboardStatus::Ready(const ReadyEvent& e) {
  dashboard_.ShowPorts(e.ports);
  JsonStatus::Ready(e);
}

void DashboardStatus::Records(const RecordsStatusEvent& e) {
  JsonStatus::Records(e);
  dashboard_.SetRecordsStatus(e.text, e.reachable);
}

void DashboardStatus::RecordsPending(const RecordsPendingEvent& e) {
  JsonStatus::RecordsPending(e);
  dashboard_.SetPendingRecords(e.pending, e.text);
}

void DashboardStatus::PortChanged(const PortView& port) { dashboard_.UpdatePorts({port}); }

void DashboardStatus::Emit(nlohmann::json event) { dashboard_.Event(event); }

}  // namespace station
