// station/web/: the station's web dashboard (`hollowstave run DIR
// --web HOST:PORT`, or station.ini's web=; docs/dashboard.md): a page for a
// supervisor's screen and JSON for other programs, one handler per endpoint,
// with the station's events pushed live as Server-Sent Events. This room
// owns the endpoints, the page (assets/, built into the program) and the
// viewers' streams; it may include common/, records/ and the port view, and
// never run/: the station hands it what to show.
//
// The station's thread only hands events over: each viewer has a bounded
// queue of its own, written to its socket by its connection's thread, and a
// viewer whose queue fills is dropped (its browser reconnects and starts
// again from a snapshot). It only reads, with one exception: a unit's label
// (POST /api/label), which reaches the station through its LabelDesk,
// checked here first, and only with the token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/common/status.h"
#include "station/common/unit_label.h"
#include "station/common/web_address.h"
#include "station/status/station_status.h"

namespace station {

struct DashboardOptions {
  WebAddress address{"127.0.0.1", 0};  // port 0: any free port
  std::string token;   // empty: none; required unless the host is loopback
  std::string dir;     // the station directory, for its records
  std::string caption;
  // The folders whose run logs /api/log may serve (the station's log/runs
  // and where its runs' logs go when DIR cannot keep them); nothing else.
  std::vector<std::string> log_folders;
  // Minutes after which the page shows a port's result as old.
  int fade_minutes = 30;
  size_t max_viewers = 200;     // event streams at once; more get 503
  size_t viewer_queue = 4096;   // events waiting for one viewer before it is dropped
  // Reads of the records (/api/units, /api/yield) at once. Each holds a
  // core while it runs, and a little memory however many runs there are:
  // this bounds what requests can take from the station.
  size_t max_queries = 2;
  // Reads beyond them wait for a place, this many at most and this long at
  // most (the pages of a line ask together when a run ends); the rest, and
  // those that waited in vain, get 503.
  size_t waiting_queries = 32;
  std::chrono::milliseconds query_wait{10000};
  // For tests, so that places can be kept taken at a defined point: called
  // by a read once it waits for a place, and once it holds one, before it
  // reads.
  std::function<void()> query_waiting;
  std::function<void()> query_started;
  // Where POST /api/label hands a unit's label; null: labels are refused.
  LabelDesk* labels = nullptr;
};

// The run log at `log_path` (a record's: relative to `dir`, or absolute),
// as the file to read, once it lies below one of `folders` and is a plain
// file; the reason otherwise. Nothing else of the file system is reached.
StatusOr<std::string> RunLogFile(const std::string& dir, const std::string& log_path,
                                 const std::vector<std::string>& folders);

// Compares without an early exit, so that the time taken tells nothing of
// how much of a guessed token was right.
bool TokenMatches(const std::string& expected, const std::string& given);

class Dashboard {
 public:
  // Binds and starts serving. The reason when it cannot: an address that
  // needs a token without one (CheckWebAccess), or one it cannot listen on.
  static StatusOr<std::unique_ptr<Dashboard>> Start(DashboardOptions options);
  ~Dashboard();  // ends every stream and stops serving
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  std::string url() const;  // "http://HOST:PORT/"

  // From the station's thread; they only queue, never wait on a viewer.
  void Event(const nlohmann::json& event);
  // The ports as the station sees them now; the changed ones go to viewers.
  void UpdatePorts(const std::vector<PortView>& ports);
  // Ports 1 to `count` are shown from now on, empty until the station says
  // otherwise: the page lays out the whole fixture before any terminal.
  void ShowPorts(int count);
  // How the line's database takes the records now (records/record_sink.h's
  // SinkStatus): its text ("PostgreSQL connected, 3 runs sent") shown on
  // the page and in /api/status, and whether it is reached, which alone
  // decides whether the page shows trouble. Until the first call: "sqlite",
  // the station's own file only.
  void SetRecordsStatus(std::string text, bool reachable);
  // How many runs wait for the station's own file, and why (records/
  // record_keeper.h's PendingText): in /api/status and a new viewer's
  // snapshot as records_pending and records_pending_text; the page shows
  // them as trouble while any wait.
  void SetPendingRecords(int64_t pending, std::string text);

  size_t viewers() const;

  struct Impl;

 private:
  explicit Dashboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace station
