#include "station/records/record_sink.h"

#include <algorithm>

#include "station/records/records_pg.h"

namespace station {
namespace {

// The line's database: each batch in one transaction, all of it or none.
class LineTarget : public SinkTarget {
 public:
  explicit LineTarget(std::string uri) : uri_(std::move(uri)) {}
  const char* Name() const override { return "PostgreSQL"; }
  Outbox Mark() const override { return Outbox::kLine; }
  Status Open() override {
    if (line_) return Status::Ok();
    auto connected = LineRecords::Connect(uri_);
    if (!connected.ok()) return connected.status();
    line_ = std::move(*connected);
    return Status::Ok();
  }
  Status Deliver(const std::vector<RunRecord>& runs, std::vector<int64_t>* delivered) override {
    if (Status opened = Open(); !opened.ok()) return opened;
    if (Status stored = line_->SendAll(runs); !stored.ok()) return stored;
    for (const RunRecord& run : runs) delivered->push_back(run.id);
    return Status::Ok();
  }
  void Reset() override { line_.reset(); }

 private:
  const std::string uri_;
  std::unique_ptr<LineRecords> line_;
};

}  // namespace

RecordSink::RecordSink(std::string dir, std::string uri, std::string station, std::string host,
                       Observer observer, SinkBackoff backoff)
    : RecordSink(std::move(dir), std::make_unique<LineTarget>(std::move(uri)), std::move(station),
                 std::move(host), std::move(observer), backoff) {}

RecordSink::RecordSink(std::string dir, std::unique_ptr<SinkTarget> target, std::string station,
                       std::string host, Observer observer, SinkBackoff backoff)
    : dir_(std::move(dir)), target_(std::move(target)), station_(std::move(station)),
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
  const Outbox outbox = target_->Mark();
  if (Status opened = target_->Open(); !opened.ok()) return opened;
  for (bool first = true;; first = false) {
    // A long history (an MES given to a station that has run for months)
    // goes in batches: a stop waits for one batch, not for all of it.
    if (!first) {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return Status::Ok();
    }
    auto batch = local_->Unsent(64, outbox);
    if (!batch.ok()) return batch.status();
    if (batch->empty()) return Status::Ok();
    for (RunRecord& run : *batch) {
      // Runs of the first schema: without a name they would meet the runs
      // of every other such station under one key.
      if (run.station.empty() && run.host.empty()) {
        run.station = station_;
        run.host = host_;
      }
    }
    std::vector<int64_t> sent;
    const Status delivered = target_->Deliver(*batch, &sent);
    // A mark lost after the destination took the runs only makes a later
    // resend, which adds nothing.
    if (Status marked = local_->MarkSent(sent, outbox); !marked.ok()) return marked;
    sent_since_back_ += static_cast<int64_t>(sent.size());
    if (!delivered.ok()) return delivered;
  }
}

// Only this thread writes `status_`: it reads its own last report unlocked.
bool RecordSink::Report(const Status& attempt) {
  const auto queued = local_->CountUnsent(target_->Mark());
  const Status& failure = attempt.ok() ? queued.status() : attempt;
  SinkStatus s;
  s.reachable = failure.ok();
  s.queued = queued.ok() ? *queued : status_.queued;
  if (s.reachable) {
    s.sent = sent_since_back_;
    const char* how = status_.reachable || !reported_ ? " connected, " : " back, ";
    s.text = target_->Name() + (how + std::to_string(sent_since_back_)) + " runs sent";
  } else {
    // A connection that failed is opened anew at the next attempt.
    target_->Reset();
    sent_since_back_ = 0;
    s.text = target_->Name() + (" unreachable, " + std::to_string(s.queued)) +
             " runs queued locally: " + failure.message();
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
