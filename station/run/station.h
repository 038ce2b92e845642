// station/run/: the station at work. One event loop on the main thread
// (reactor.h) owns every port (port.h: one state, one transition table) and
// every worker run (worker_run.h: the terminal it was started for, its log,
// its record); the station (station.cpp) routes each event to its port.
// Two helper threads only feed the loop: the station link's server
// (notifications, failure texts answered at once) and libusb's hot-plug
// handling; with a line database, an MES or an alert address, one more
// thread for each sends there. Their events reach the loop through one
// queue and an eventfd (event_queue.h). What the
// station has to say goes to a StationStatus; it never knows who listens.
// This room may include common/, records/, packages/, detect/ and status/;
// never view/ or web/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "station/common/settings.h"
#include "station/common/unit_label.h"
#include "station/common/web_address.h"
#include "station/records/records.h"
#include "station/status/station_status.h"

namespace station {

struct RunOptions {
  std::string dir;
  std::optional<int> ports;
  bool json = false;
  std::string db;  // the line's database, or empty
  std::optional<WebAddress> web;  // --web HOST:PORT
  // --web-default HOST: without --web or web=, the dashboard on HOST at the
  // directory's InstanceWebPort (the service's unit passes 127.0.0.1).
  std::string web_default_host;
  // Where the dashboard hands unit labels; null: none come.
  LabelDesk* labels = nullptr;
};

// Runs the station in `options.dir` until it is stopped, telling `status`
// what happens; `web_url` is the dashboard's address for the ready event
// (empty without one). The exit code.
int RunStation(const RunOptions& options, Settings settings, std::unique_ptr<Records> records,
               StationStatus& status, const std::string& web_url, const std::string& caption);

}  // namespace station
