// Sends the station's runs to the line's PostgreSQL database. Every run is
// first committed to the station's own file (the event loop does that, as
// without a database); this sender, on a thread of its own, copies the runs
// not yet marked as sent, then marks them. While the database cannot be
// reached the runs wait in the file and the sender retries with a growing
// pause, and says why each attempt failed; a run sent twice (the mark lost
// in a crash) is stored once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "station/records/records.h"

namespace station {

struct SinkStatus {
  bool reachable = false;
  int64_t queued = 0;  // runs waiting in the station's file
  int64_t sent = 0;    // runs sent since the database came (back)
  // "PostgreSQL connected, 5 runs sent", "PostgreSQL back, 2 runs sent",
  // "PostgreSQL unreachable, 2 runs queued locally: " and the reason (the
  // server's own, a refused schema, the station's file), password masked.
  std::string text;
};

// The pause between attempts while the database is away: doubled after
// every failed attempt, up to `most`.
struct SinkBackoff {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds most{8000};
};

class RecordSink {
 public:
  // Called on the sender's thread whenever the database comes or goes, or
  // the number of waiting runs or the reason changes while it is away.
  using Observer = std::function<void(const SinkStatus&)>;

  // `station` and `host` name the runs of an older file that were recorded
  // without them.
  RecordSink(std::string dir, std::string uri, std::string station, std::string host,
             Observer observer, SinkBackoff backoff = {});
  ~RecordSink();  // serves a pending Wake, then stops
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Opens its own connection to the station's file and starts the thread,
  // which sends what is waiting at once.
  Status Start();
  // A run was committed to the file: send it now.
  void Wake();
  // The last status, for the dashboard.
  SinkStatus Current() const;

 private:
  void Loop();
  // Sends what waits; Ok when all of it reached the database.
  Status Attempt();
  // The status after an attempt, to the observer when it changed; false
  // while runs cannot be sent.
  bool Report(const Status& attempt);

  const std::string dir_;
  const std::string uri_;
  const std::string station_;
  const std::string host_;
  const Observer observer_;
  const SinkBackoff backoff_;
  std::unique_ptr<Records> local_;
  std::unique_ptr<class LineRecords> line_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = true;
  bool stop_ = false;
  SinkStatus status_;
  bool reported_ = false;
  int64_t sent_since_back_ = 0;
};

}  // namespace station
