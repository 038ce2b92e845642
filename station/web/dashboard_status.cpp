#include "station/web/dashboard_status.h"

namespace station {

void DashboardStatus::Records(const RecordsStatusEvent& e) {
  JsonStatus::Records(e);
  dashboard_.SetRecordsStatus(e.text, e.reachable);
}

void DashboardStatus::PortChanged(const PortView& port) { dashboard_.UpdatePorts({port}); }

void DashboardStatus::Emit(nlohmann::json event) { dashboard_.Event(event); }

}  // namespace station
