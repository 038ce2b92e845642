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

Status RecordSink::Start() {
  auto local = Records::Open(dir_, RecordsAccess::kWrite);
  if (!local.ok()) return local.status();
  local_ = std::move(*local);
  thread_ = std::thread([this] { Loop(); });
  return Status::Ok();
}

void RecordSink::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

SinkStatus RecordSink::Current() const {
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
    reachable = Report(Attempt());
    pause = reachable ? backoff_.first : std::min(pause * 2, backoff_.most);
  }
}

Status RecordSink::Attempt() {
  if (!line_) {
    auto connected = LineRecords::Connect(uri_);
    if (!connected.ok()) return connected.status();
    line_ = std::move(*connected);
  }
  for (;;) {
    auto batch = local_->Unsent(64);
    if (!batch.ok()) return batch.status();
    if (batch->empty()) return Status::Ok();
    std::vector<int64_t> sent;
    for (RunRecord& run : *batch) {
      // Runs of the first schema: without a name they would meet the runs
      // of every other such station under one key.
      if (run.station.empty() && run.host.empty()) {
        run.station = station_;
        run.host = host_;
      }
      sent.push_back(run.id);
    }
    if (Status stored = line_->SendAll(*batch); !stored.ok()) return stored;
    // A mark lost after the database's commit only makes a later resend,
    // which adds nothing.
    if (Status marked = local_->MarkSent(sent); !marked.ok()) return marked;
    sent_since_back_ += static_cast<int64_t>(sent.size());
  }
}

// Only this thread writes `status_`: it reads its own last report unlocked.
bool RecordSink::Report(const Status& attempt) {
  const auto queued = local_->CountUnsent();
  const Status& failure = attempt.ok() ? queued.status() : attempt;
  SinkStatus s;
  s.reachable = failure.ok();
  s.queued = queued.ok() ? *queued : status_.queued;
  if (s.reachable) {
    s.sent = sent_since_back_;
    s.text = "PostgreSQL " + std::string(status_.reachable || !reported_ ? "connected" : "back") +
             ", " + std::to_string(sent_since_back_) + " runs sent";
  } else {
    // A connection that failed is opened anew at the next attempt.
    line_.reset();
    sent_since_back_ = 0;
    s.text = "PostgreSQL unreachable, " + std::to_string(s.queued) + " runs queued locally: " +
             failure.message();
  }
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = !reported_ || s.reachable != status_.reachable || (!s.reachable && s.text != status_.text);
    status_ = s;
    reported_ = true;
  }
  if (changed && observer_) observer_(s);
  return s.reachable;
}

}  // namespace station
