// A terminal's link and flash memory, modelled on top of loopback: every
// transfer costs a fixed latency plus its bytes at the link rate, and a
// flash command takes at least its written bytes at the flash write rate.
// With nothing set the simulator runs as fast as loopback and its storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace devsim {

struct LinkOptions {
  double rate = 0;        // link bytes per second; 0: unlimited
  double latency_us = 0;  // per transfer, in either direction
  double write_rate = 0;  // bytes per second a flash writes; 0: unlimited

  bool Active() const { return rate > 0 || latency_us > 0 || write_rate > 0; }
};

// "40000000", "40M", "2.5k": a positive rate with an optional decimal
// k, M or G. Returns false for anything else.
bool ParseRate(const std::string& text, double* rate);

class LinkModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinkModel(const LinkOptions& options) : options_(options) {}

  // Waits end early once `stop_fd` (borrowed, -1 for none) is readable.
  void SetStopFd(int stop_fd) { stop_fd_ = stop_fd; }

  // Before the next transfer from the host is read: returns once the link
  // has carried everything before it, as a bus carries one transfer at a
  // time. The host meanwhile queues the next one, as it would on a bus.
  void AwaitIdle();
  // A transfer from the host began: its latency. `waited` tells that the
  // device had to wait for it, so the link was idle until now; otherwise
  // the host was ahead and the link went on without a gap.
  void HostTransfer(bool waited);
  // `bytes` of the current host transfer arrived; they follow the bytes
  // before them on the link whenever they were read.
  void HostBytes(uint64_t bytes);
  // A transfer of `bytes` to the host: returns once the link carried it.
  void DeviceTransfer(uint64_t bytes);
  // A flash that began at `start` wrote `bytes`: returns once a flash at
  // the write rate would have.
  void FlashWritten(Clock::time_point start, uint64_t bytes);

 private:
  // The link is busy for `seconds` more after what it already carries,
  // counted from now when it was idle.
  void Occupy(double seconds, bool idle);
  void WaitUntil(Clock::time_point when) const;

  const LinkOptions options_;
  int stop_fd_ = -1;
  Clock::time_point busy_until_{};
};

}  // namespace devsim
