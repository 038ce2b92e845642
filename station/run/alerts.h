// Alerts: rules of station.ini over what the station sees (a port's units
// failing in a row, the first-pass yield of the latest units, a stuck
// port, records waiting for the station's file, the line database away),
// each off unless set. AlertRules is the evaluator, pure: events in,
// alerts out, one "raised" when a condition begins and one "cleared" when
// it ends, never one per event. AlertSender POSTs them to alert_url= on a
// thread of its own, in order, trying each again with a growing pause
// until it is taken; the loop only queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "station/common/http_post.h"
#include "station/common/settings.h"
#include "station/status/station_status.h"

namespace station {

// What the rules hear, with the wall clock in milliseconds.
struct AlertInput {
  enum Kind {
    kRunEnded,        // port, result, first, last
    kStuck,           // port
    kAlive,           // port: a stuck port's worker spoke again
    kRecordsPending,  // count: runs waiting for the station's file
    kLineDatabase,    // reachable
    kTick,            // time passes: the rules of "longer than"
  } kind;
  int64_t now_ms = 0;
  int port = 0;
  std::string result = {};  // the run's, as recorded (kResult*)
  bool first = true;   // the unit's first attempt: it counts for the first-pass yield
  bool last = true;    // no retry follows: it counts for the failures in a row
  int64_t count = 0;
  bool reachable = true;
};

class AlertRules {
 public:
  explicit AlertRules(const Settings& settings);
  // The alerts that `input` raises or clears, in a fixed order.
  std::vector<AlertEvent> Apply(const AlertInput& input);
  bool any() const;  // a rule is on

 private:
  // Raises or clears the alert of (`rule`, `port`) as `on` says, once per change.
  void Set(std::vector<AlertEvent>* out, const std::string& rule, std::optional<int> port,
           bool on, const std::string& text);
  void Timed(std::vector<AlertEvent>* out, const std::string& rule, int seconds,
             std::optional<int64_t> since, int64_t now_ms, const std::string& what);

  const int failures_in_row_;
  const int yield_percent_;
  const size_t yield_units_;
  const bool stuck_;
  const int pending_seconds_;
  const int db_away_seconds_;
  std::map<int, int> failures_;       // port -> failures in a row
  std::deque<bool> first_passes_;     // the latest units' first attempts: passed?
  std::optional<int64_t> pending_since_;
  std::optional<int64_t> away_since_;
  std::map<std::pair<std::string, int>, bool> raised_;  // (rule, port or 0)
};

struct AlertTarget {
  std::string url;
  std::string token;
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds most_pause{30000};
  size_t most_waiting = 256;  // alerts kept while the address is away; the oldest go first
};

class AlertSender {
 public:
  // Told, on the sender's thread, when alerts begin or stop failing to go
  // out ("" once they go again): once per change.
  using Observer = std::function<void(const std::string& trouble)>;
  AlertSender(AlertTarget target, Observer observer);
  ~AlertSender();  // gives up what still waits
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // Queues one alert's JSON body.
  void Send(std::string body);

 private:
  void Loop();

  const AlertTarget target_;
  const Observer observer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::string>> waiting_;  // numbered in order
  uint64_t next_number_ = 0;
  size_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace station
