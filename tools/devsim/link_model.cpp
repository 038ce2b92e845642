// The link model: the link is one queue of transfers, each taking its
// latency and its bytes at the link rate after the one before, or from the
// moment it arrived when the link was idle. A host transfer is read as
// fast as it comes and then waited for as a whole, before the next one is
// read or a reply leaves: the host gets the time of one transfer to queue
// the next, as on a bus, rather than the few hundred KiB a socket holds.
#include "tools/devsim/link_model.h"

#include <poll.h>
#include <time.h>

#include <cstdlib>

namespace devsim {
namespace {

}  // namespace

bool ParseRate(const std::string& text, double* rate) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str()) return false;
  const std::string unit(end);
  if (unit == "k") {
    value *= 1e3;
  } else if (unit == "M") {
    value *= 1e6;
  } else if (unit == "G") {
    value *= 1e9;
  } else if (!unit.empty()) {
    return false;
  }
  if (!(value > 0) || value > 1e15) return false;
  *rate = value;
  return true;
}

void LinkModel::Occupy(double seconds, bool idle) {
  // Data that was already waiting went on the link right after what came
  // before it, even when this process woke up late to read it: the link
  // time lost to a late wake-up is made up by waiting less afterwards.
  const auto now = Clock::now();
  if (idle && busy_until_ < now) busy_until_ = now;
  busy_until_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
}

void LinkModel::AwaitIdle() {
  if (options_.Active()) WaitUntil(busy_until_);
}

void LinkModel::HostTransfer(bool waited) {
  if (options_.latency_us > 0 || options_.rate > 0) Occupy(options_.latency_us / 1e6, waited);
}

void LinkModel::HostBytes(uint64_t bytes) {
  if (options_.rate > 0) Occupy(static_cast<double>(bytes) / options_.rate, false);
}

void LinkModel::DeviceTransfer(uint64_t bytes) {
  if (!options_.Active()) return;
  // A reply leaves once the device is ready, which is now at the earliest.
  Occupy(options_.latency_us / 1e6 +
             (options_.rate > 0 ? static_cast<double>(bytes) / options_.rate : 0),
         true);
  WaitUntil(busy_until_);
}

void LinkModel::FlashWritten(Clock::time_point start, uint64_t bytes) {
  if (options_.write_rate <= 0) return;
  WaitUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(bytes) / options_.write_rate)));
}

void LinkModel::WaitUntil(Clock::time_point when) const {
  for (;;) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    // Long waits watch the stop signal; the last millisecond is slept
    // exactly.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms > 1 && stop_fd_ >= 0) {
      pollfd stop{stop_fd_, POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(ms - 1)) > 0) return;
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace devsim
