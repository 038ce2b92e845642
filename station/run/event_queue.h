// What the station's helper threads hand to its event loop: terminals
// arriving and leaving (libusb's thread), the station link's events (the
// link server's thread), the records senders' and the alert sender's news
// and the dashboard's unit labels, through one queue that an eventfd signals.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/station_server.h"
#include "station/common/status.h"
#include "station/detect/detection.h"
#include "station/records/record_sink.h"

namespace station {

struct LinkEvent {
  enum Kind { kConnected, kMessage, kDisconnected } kind;
  int connection = 0;
  int pid = 0;
  platform::station_wire::Packet packet;
};
// The line's database or the MES came, went, or has more runs waiting.
struct RecordsEvent {
  SinkStatus status;
  Outbox outbox = Outbox::kLine;
};
// Alerts began or stopped failing to go out ("" once they go again).
struct AlertTroubleEvent {
  std::string text;
};
// The line's package rollout has a problem to show ("" once it is over).
struct LineEvent {
  std::string problem;
};

// A label for a port's unit, from the dashboard (checked there).
struct LabelEvent {
  int port = 0;
  std::string label;
};

using QueuedEvent =
    std::variant<DeviceEvent, LinkEvent, RecordsEvent, AlertTroubleEvent, LineEvent, LabelEvent>;

class EventQueue {
 public:
  EventQueue() = default;
  ~EventQueue() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Makes the eventfd; an error with the reason when it cannot be made
  // (without it the loop would never hear the link or hot-plug).
  Status Open() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) return Status::Ok();
    return Status::Error(std::string("eventfd: ") + std::strerror(errno));
  }
  int fd() const { return fd_; }
  void Push(QueuedEvent e) {
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = events_.empty();
      events_.push_back(std::move(e));
    }
    // One wake-up per batch: the loop takes everything queued at once.
    if (was_empty) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
  }
  std::vector<QueuedEvent> Take() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<QueuedEvent> events_;
};

class LinkObserver : public platform::StationObserver {
 public:
  explicit LinkObserver(EventQueue& queue) : queue_(queue) {}
  void OnReady(const std::string&, const std::string&) override {}
  void OnConnected(int connection, int pid) override {
    queue_.Push(LinkEvent{LinkEvent::kConnected, connection, pid, {}});
  }
  void OnRejected(int, unsigned) override {}
  void OnMessage(int connection, platform::WallClock::time_point,
                 const platform::station_wire::Packet& packet) override {
    queue_.Push(LinkEvent{LinkEvent::kMessage, connection, 0, packet});
  }
  void OnMalformed(int, size_t) override {}
  void OnAnswered(int, int64_t) override {}
  void OnDisconnected(int connection) override {
    queue_.Push(LinkEvent{LinkEvent::kDisconnected, connection, 0, {}});
  }
  void OnStopped() override {}

 private:
  EventQueue& queue_;
};

}  // namespace station
