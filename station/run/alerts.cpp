/*
 * Turns station events into alerts at the moment a condition begins or ends, and separately
 * delivers queued alert bodies over HTTP. Apply updates the state its input concerns, then checks
 * the two timed rules whatever the input was; both paths report through Set, which drops repeats.
 * The rules take no lock, so calls to one AlertRules must not overlap. The sender shares its
 * queue, drop count and stop flag between callers and its own thread under one mutex, which is
 * released during each POST.
 */
#include "station/run/alerts.h"

#include "station/records/run_record.h"

namespace station {
namespace {

std::string PortText(int port) { return "port " + std::to_string(port); }

std::string Units(int n) { return std::to_string(n) + (n == 1 ? " unit" : " units"); }

}  // namespace

AlertRules::AlertRules(const Settings& settings)
    : failures_in_row_(settings.alert_failures_in_row),
      yield_percent_(settings.alert_yield_percent),
      yield_units_(static_cast<size_t>(settings.alert_yield_units)),
      stuck_(settings.alert_stuck),
      pending_seconds_(settings.alert_pending_seconds),
      db_away_seconds_(settings.alert_db_away_seconds) {}

// The yield window's length is not asked about: it only shapes the yield rule and turns nothing
// on.
bool AlertRules::any() const {
  return failures_in_row_ > 0 || yield_percent_ > 0 || stuck_ || pending_seconds_ > 0 ||
         db_away_seconds_ > 0;
}

void AlertRules::Set(std::vector<AlertEvent>* out, const std::string& rule,
                     std::optional<int> port, bool on, const std::string& text) {
  // A pair not seen before starts as false, so clearing an alert that was never raised adds
  // nothing. Rules without a port share key 0.
  bool& raised = raised_[{rule, port.value_or(0)}];
  if (raised == on) return;
  raised = on;
  out->push_back({rule, port, text, on});
}

void AlertRules::Timed(std::vector<AlertEvent>* out, const std::string& rule, int seconds,
                       std::optional<int64_t> since, int64_t now_ms, const std::string& what) {
  if (seconds <= 0) return;
  // Three outcomes: no start time clears, a long enough wait raises, and a shorter one leaves the
  // alert as it is. With 60 seconds, a difference of 59999 ms does nothing and 60000 ms raises.
  if (!since) {
    Set(out, rule, std::nullopt, false, what + " no longer");
  } else if (now_ms - *since >= int64_t{seconds} * 1000) {
    Set(out, rule, std::nullopt, true, what + " for " + std::to_string(seconds) + " s or more");
  }
}

std::vector<AlertEvent> AlertRules::Apply(const AlertInput& in) {
  std::vector<AlertEvent> out;
  switch (in.kind) {
    case AlertInput::kRunEnded: {
      // Comes before the boot-loader exit below, because the end of any run shows that the port is
      // not stuck.
      if (stuck_) Set(&out, "stuck", in.port, false, PortText(in.port) + " is no longer stuck");
      // A boot-loader update is the first half of a pass: neither passed
      // nor failed.
      if (in.result == kResultBootloader) break;
      const bool passed = in.result == kResultDone;
      if (failures_in_row_ > 0 && in.last) {
        int& failures = failures_[in.port];
        // Kept for the clearing text, since a pass sets the count to 0 on the next line.
        const int before = failures;
        failures = passed ? 0 : failures + 1;
        // Still true for each further failure, but Set stays silent then, so the text carries the
        // count at which the alert was first raised.
        if (failures >= failures_in_row_) {
          Set(&out, "failures_in_row", in.port, true,
              PortText(in.port) + ": " + Units(failures) + " failed in a row");
        } else if (passed) {
          Set(&out, "failures_in_row", in.port, false,
              PortText(in.port) + ": a unit passed after " + std::to_string(before) +
                  " failed in a row");
        }
      }
      if (yield_percent_ > 0 && in.first) {
        first_passes_.push_back(passed);
        if (first_passes_.size() > yield_units_) first_passes_.pop_front();
        // Until the window is full the yield neither raises nor clears. This break leaves the
        // switch, so the timed rules below still run.
        if (first_passes_.size() < yield_units_) break;
        size_t good = 0;
        for (bool p : first_passes_) good += p;
        // Whole percent, rounded down: 89.9% is below 90%.
        const int percent = static_cast<int>(good * 100 / first_passes_.size());
        const std::string text = "first-pass yield " + std::to_string(percent) + "% over the last " +
                                 std::to_string(first_passes_.size()) + " units";
        // A yield equal to the limit is good enough: 4 of 5 gives 80, which clears an alert set at
        // 80.
        if (percent < yield_percent_) {
          Set(&out, "yield", std::nullopt, true,
              text + ", below " + std::to_string(yield_percent_) + "%");
        } else {
          Set(&out, "yield", std::nullopt, false, text + ", back at " +
                                                      std::to_string(yield_percent_) + "% or above");
        }
      }
      break;
    }
    case AlertInput::kStuck:
      if (stuck_) Set(&out, "stuck", in.port, true, PortText(in.port) + " is stuck");
      break;
    case AlertInput::kAlive:
      if (stuck_) Set(&out, "stuck", in.port, false, PortText(in.port) + " is no longer stuck");
      break;
    case AlertInput::kRecordsPending:
      // Only the first report of waiting runs sets the start; later ones keep it, so a changing
      // count does not restart the clock.
      if (in.count == 0) pending_since_.reset();
      else if (!pending_since_) pending_since_ = in.now_ms;
      break;
    case AlertInput::kLineDatabase:
      if (in.reachable) away_since_.reset();
      else if (!away_since_) away_since_ = in.now_ms;
      break;
    case AlertInput::kTick:
      break;
  }
  // Runs after every kind of input, so each needs a real now_ms: left at 0 it would make the wait
  // look too short to raise.
  Timed(&out, "records_pending", pending_seconds_, pending_since_, in.now_ms,
        "records wait for the station's file");
  Timed(&out, "db_away", db_away_seconds_, away_since_, in.now_ms,
        "the line database is unreachable");
  return out;
}

AlertSender::AlertSender(AlertTarget target, Observer observer)
    : target_(std::move(target)), observer_(std::move(observer)) {
  // Started in the body, when every member that Loop uses has been built.
  thread_ = std::thread([this] { Loop(); });
}

AlertSender::~AlertSender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Loop looks at stop_ only between POSTs, so this waits for one that is under way.
  thread_.join();
}

void AlertSender::Send(std::string body) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_.emplace_back(next_number_++, std::move(body));
    // The oldest goes, even if Loop is posting it right now; its number lets Loop notice that
    // afterwards.
    if (waiting_.size() > target_.most_waiting) {
      waiting_.pop_front();
      ++dropped_;
    }
  }
  cv_.notify_all();
}

void AlertSender::Loop() {
  auto pause = target_.first_pause;
  bool troubled = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    // A copy, not a reference: Send may remove this entry while the lock is released.
    const auto [number, body] = waiting_.front();
    const size_t dropped = std::exchange(dropped_, 0);
    // Callers of Send must not wait for the network.
    lock.unlock();
    const Status sent = PostJson({target_.url, target_.token, {}, body, target_.timeout});
    // True when sending starts or stops failing, or when alerts were dropped since the last try. A
    // recovery with no drops gives the observer an empty text.
    if (sent.ok() != !troubled || dropped > 0) {
      troubled = !sent.ok();
      std::string trouble;
      if (troubled) trouble = "alerts cannot be sent, tried again: " + sent.message();
      if (dropped > 0) {
        trouble += std::string(trouble.empty() ? "" : "; ") + std::to_string(dropped) +
                   " older alerts given up, too many waiting";
      }
      // Called without the mutex, so an observer that calls Send does not deadlock.
      if (observer_) observer_(trouble);
    }
    lock.lock();
    if (sent.ok()) {
      // Unless it was given up meanwhile, the one sent is still the first.
      if (!waiting_.empty() && waiting_.front().first == number) waiting_.pop_front();
      pause = target_.first_pause;
      continue;
    }
    // The failed alert stays at the front and is tried again. Only stop_ ends the pause early; a
    // newly queued alert does not.
    cv_.wait_for(lock, pause, [this] { return stop_; });
    // With the default target the pauses run 1, 2, 4, 8, 16 and then 30 seconds, until a success
    // resets them.
    pause = std::min(pause * 2, target_.most_pause);
  }
}

}  // namespace station
