// The station at work: one event loop on the main thread owns every port
// and worker; two helper threads only feed it: the station link's server
// (notifications, failure texts answered at once) and libusb's hot-plug
// handling; with a line database a third sends the records. Their events
// reach the loop through one queue and an eventfd.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "station/common/settings.h"
#include "station/common/web_address.h"
#include "station/records/records.h"

namespace station {

class Display;
class Dashboard;

struct RunOptions {
  std::string dir;
  std::optional<int> ports;
  bool json = false;
  std::string db;  // the line's database, or empty
  std::optional<WebAddress> web;  // --web HOST:PORT
};


// Runs the station in `options.dir` until it is stopped; the exit code.
int RunStation(const RunOptions& options, Settings settings, std::unique_ptr<Records> records,
               Display& display, Dashboard* dashboard, const std::string& caption);

}  // namespace station
