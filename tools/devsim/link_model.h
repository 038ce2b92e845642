// A terminal's link and flash memory, modelled on top of loopback: every
// transfer costs a fixed latency plus its bytes at the link rate, and a
// flash command takes at least its written bytes at the flash write rate.
// With nothing set the simulator runs as fast as loopback and its storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace devsim {

struct LinkOptions {
  double rate = 0;        // link bytes per second; 0: unlimited
  double latency_us = 0;  // per transfer, in either direction
  double write_rate = 0;  // bytes per second a flash writes; 0: unlimited
  std::string hub;        // terminals naming the same hub share one bus

  bool Active() const { return rate > 0 || latency_us > 0 || write_rate > 0; }
};

// "40000000", "40M", "2.5k": a positive rate with an optional decimal
// k, M or G. Returns false for anything else.
bool ParseRate(const std::string& text, double* rate);

// One bus that terminals in several processes share: a small file in the
// device folder, named from a hash of the hub's name, holds the time the bus
// is busy until, read and moved on under an exclusive lock. Transfers take
// the bus in the order they claim it, one at a time. The clock is the
// system's monotonic clock, the same in every process.
class HubBus {
 public:
  using Clock = std::chrono::steady_clock;

  static std::unique_ptr<HubBus> Open(const std::string& dir, const std::string& name,
                                      std::string* error);
  ~HubBus();
  HubBus(const HubBus&) = delete;
  HubBus& operator=(const HubBus&) = delete;

  // A transfer that could go on the bus at `ready` and takes `seconds`:
  // it starts then or once the bus has carried what it already holds, and
  // the bus is busy until it ends. Returns that end.
  Clock::time_point Reserve(Clock::time_point ready, double seconds);

  static std::string FileName(const std::string& name);

 private:
  explicit HubBus(int fd) : fd_(fd) {}
  int fd_;
};

class LinkModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinkModel(const LinkOptions& options) : options_(options) {}
  ~LinkModel();

  // With a hub named, joins its bus in `dir` (the device folder); without
  // one, the link is this terminal's own.
  bool JoinHub(const std::string& dir, std::string* error);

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

  // Whether the link itself is modelled (a rate or a latency), not only
  // the flash.
  bool Timed() const { return options_.rate > 0 || options_.latency_us > 0; }
  // A whole transfer of `bytes` the host handed over at `ready`, as a USB
  // front receives one: its latency and bytes go on the link (the hub's
  // bus, when joined) after what this terminal's link carried before.
  // Returns when the link will have carried it; the caller waits.
  Clock::time_point Transfer(Clock::time_point ready, uint64_t bytes);

 private:
  // The link is busy for `seconds` more after what it already carries,
  // counted from now when it was idle.
  void Occupy(double seconds, bool idle);
  // `seconds` more after busy_until_, on the hub's bus when joined.
  void Advance(double seconds);
  void WaitUntil(Clock::time_point when) const;

  const LinkOptions options_;
  int stop_fd_ = -1;
  // The end of this terminal's last transfer; the bus may carry others'
  // after it.
  Clock::time_point busy_until_{};
  std::unique_ptr<HubBus> hub_;
};

}  // namespace devsim
