#include "station/records/record_sink.h"

#include <algorithm>

#include "station/records/records_pg.h"

namespace station {

RecordSink::RecordSink(std::string dir, std::string uri, std::string station, std::string host,
                       Observer observer, SinkBackoff backoff)
    : dir_(std::move(dir)), uri_(std::move(uri)), station_(std::move(station)),
      host_(std::move(host)), observer_(std::move(observer)), backoff_(backoff) {}

RecordSink::~RecordSink() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RecordSink::Start(std::string* error) {
  local_ = Records::Open(dir_, false, error);
  if (!local_) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void RecordSink::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

SinkStatus RecordSink::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void RecordSink::Loop() {
  auto pause = backoff_.first;
  bool reachable = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto ready = [this] { return woken_ || stop_; };
      // Reached: wait for the next run. Away: try again after the pause,
      // or at once when a run comes.
      if (reachable) cv_.wait(lock, ready);
      else cv_.wait_for(lock, pause, ready);
      if (stop_ && !woken_) return;
      woken_ = false;
    }
    std::string error;
    reachable = Attempt(&error);
    pause = reachable ? backoff_.first : std::min(pause * 2, backoff_.most);
  }
}

bool RecordSink::Attempt(std::string* error) {
  if (!line_) line_ = LineRecords::Connect(uri_, error);
  bool reached = line_ != nullptr;
  while (reached) {
    auto batch = local_->Unsent(64, error);
    if (batch.empty()) break;
    std::vector<int64_t> sent;
    for (RunRecord& run : batch) {
      // Runs of the first schema: without a name they would meet the runs
      // of every other such station under one key.
      if (run.station.empty() && run.host.empty()) {
        run.station = station_;
        run.host = host_;
      }
      sent.push_back(run.id);
    }
    if (!line_->SendAll(batch, error)) {
      reached = false;
      break;
    }
    // A mark lost after the database's commit only makes a later resend,
    // which adds nothing.
    if (!local_->MarkSent(sent, error)) reached = false;
    sent_since_back_ += static_cast<int64_t>(sent.size());
  }
  SinkStatus s;
  s.reachable = reached;
  s.queued = local_->CountUnsent();
  if (reached) {
    s.sent = sent_since_back_;
    s.text = "PostgreSQL " + std::string(status_.reachable || !reported_ ? "connected" : "back") +
             ", " + std::to_string(sent_since_back_) + " runs sent";
  } else {
    // A connection that failed is opened anew at the next attempt.
    line_.reset();
    sent_since_back_ = 0;
    s.text = "PostgreSQL unreachable, " + std::to_string(s.queued) + " runs queued locally";
  }
  Report(std::move(s));
  return reached;
}

void RecordSink::Report(SinkStatus s) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = !reported_ || s.reachable != status_.reachable ||
              (!s.reachable && s.queued != status_.queued);
    status_ = s;
    reported_ = true;
  }
  if (changed && observer_) observer_(s);
}

}  // namespace station
