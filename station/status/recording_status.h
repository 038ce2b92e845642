// RecordingStatus: a status sink for tests that keeps every event as its
// JSON and every port view handed to it.
#pragma once

#include <utility>
#include <vector>

#include "station/status/status_json.h"

namespace station {

class RecordingStatus : public JsonStatus {
 public:
  std::vector<nlohmann::json> events;
  std::vector<PortView> ports;

  void PortChanged(const PortView& port) override { ports.push_back(port); }

 protected:
  void Emit(nlohmann::json event) override { events.push_back(std::move(event)); }
};

}  // namespace station
