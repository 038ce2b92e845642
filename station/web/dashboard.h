// The station's read-only web dashboard (`hollowstave run DIR --web
// HOST:PORT`, docs/dashboard.md): a page and JSON for other programs, with
// the station's events pushed live as Server-Sent Events.
//
// The station's thread only hands events over: each viewer has a bounded
// queue of its own, written to its socket by its connection's thread, and a
// viewer whose queue fills is dropped (its browser reconnects and starts
// again from a snapshot). Nothing a request says reaches the station.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/status/station_status.h"

namespace station {

struct DashboardOptions {
  std::string host = "127.0.0.1";
  int port = 0;        // 0: any free port
  std::string token;   // empty: none; required unless the host is loopback
  std::string dir;     // the station directory, for its records
  std::string caption;
  size_t max_viewers = 200;     // event streams at once; more get 503
  size_t viewer_queue = 4096;   // events waiting for one viewer before it is dropped
};

// "HOST:PORT" or "[IPv6]:PORT"; nullopt with the reason when unusable.
std::optional<std::pair<std::string, int>> ParseWebAddress(const std::string& text,
                                                           std::string* error);
// Whether a dashboard bound to `host` needs a token: any host but the
// loopback addresses of this machine's own users (127.0.0.1, ::1, localhost).
bool WebHostNeedsToken(const std::string& host);
// Compares without an early exit, so that the time taken tells nothing of
// how much of a guessed token was right.
bool TokenMatches(const std::string& expected, const std::string& given);

class Dashboard {
 public:
  // Binds and starts serving; nullopt with the reason when it cannot.
  static std::unique_ptr<Dashboard> Start(DashboardOptions options, std::string* error);
  ~Dashboard();  // ends every stream and stops serving
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  std::string url() const;  // "http://HOST:PORT/"

  // From the station's thread; they only queue, never wait on a viewer.
  void Event(const nlohmann::json& event);
  // The ports as the station sees them now; the changed ones go to viewers.
  void UpdatePorts(const std::vector<PortView>& ports);
  // How the records are kept right now ("sqlite", "postgresql: queued 3, server
  // unreachable", ...): shown on the page and in /api/status.
  void SetRecordsStatus(std::string status);

  size_t viewers() const;

  struct Impl;

 private:
  explicit Dashboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace station
