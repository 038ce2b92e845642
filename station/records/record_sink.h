// Sends the station's runs to a destination: the line's PostgreSQL
// database, or the plant's MES (mes_sink.h). Every run is first committed
// to the station's own file (the event loop does that, as without either);
// this sender, on a thread of its own, copies the runs the destination does
// not have yet, oldest first, then marks them. While the destination cannot
// be reached the runs wait in the file and the sender retries with a
// growing pause, and says why each attempt failed; a run sent twice (the
// mark lost in a crash, an answer lost on the way) is stored once, by its
// key.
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
  int64_t sent = 0;    // runs sent since the destination came (back)
  // "PostgreSQL connected, 5 runs sent", "PostgreSQL back, 2 runs sent",
  // "PostgreSQL unreachable, 2 runs queued locally: " and the reason (the
  // server's own, a refused schema, the station's file), password masked;
  // "MES ..." alike.
  std::string text;
};

// Where a RecordSink sends: called on the sender's thread only.
class SinkTarget {
 public:
  virtual ~SinkTarget() = default;
  // "PostgreSQL", "MES": how the status texts name it.
  virtual const char* Name() const = 0;
  // Which mark of the station's file says the destination has a run.
  virtual Outbox Mark() const = 0;
  // Sends `runs` (oldest first) and appends to `delivered` the ids of those
  // the destination has taken, in order, also when it fails part way: they
  // are marked, the rest are sent again later.
  virtual Status Deliver(const std::vector<RunRecord>& runs, std::vector<int64_t>* delivered) = 0;
  // Reaches the destination before anything is sent, where it can be
  // reached without sending (a database: connecting also makes its
  // tables), so that a wrong password or a refused schema is reported at
  // start, not at the first run.
  virtual Status Open() { return Status::Ok(); }
  // After a failed attempt: the next one starts afresh (a new connection).
  virtual void Reset() {}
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
  // without them. This one sends to the line's database at `uri`.
  RecordSink(std::string dir, std::string uri, std::string station, std::string host,
             Observer observer, SinkBackoff backoff = {});
  RecordSink(std::string dir, std::unique_ptr<SinkTarget> target, std::string station,
             std::string host, Observer observer, SinkBackoff backoff = {});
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
  const std::unique_ptr<SinkTarget> target_;
  const std::string station_;
  const std::string host_;
  const Observer observer_;
  const SinkBackoff backoff_;
  std::unique_ptr<Records> local_;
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
