// Reactor: the station's event loop in the manner of a small reactor.
// Handlers are registered for readable descriptors, periodic timers and
// signals (each timer a timerfd, each signal set a signalfd, so that one
// poll waits for all of them); RunOnce waits and calls the handlers of what
// is ready, in the order they were registered. Everything runs on the
// calling thread; a handler may add and remove handlers.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>

#include "station/common/status.h"

namespace station {

class Reactor {
 public:
  using Handler = std::function<void()>;
  using Id = int;

  Reactor() = default;
  ~Reactor();  // closes the timers' and signals' descriptors, not the readers'
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Calls `handler` whenever `fd` is readable, until Remove(). The
  // descriptor stays the caller's.
  Id AddReader(int fd, Handler handler);
  // Calls `handler` every `period`. An error (with the reason) when the
  // timer cannot be made.
  StatusOr<Id> AddTimer(std::chrono::milliseconds period, Handler handler);
  // Takes `signals` through a signalfd and calls `handler` with each signal
  // number. The caller blocks them first, in every thread. An error (with
  // the reason) when the signalfd cannot be made: the signals would then
  // stay blocked and unheard.
  StatusOr<Id> AddSignals(std::initializer_list<int> signals, std::function<void(int)> handler);
  // Forgets a handler; unknown ids are ignored.
  void Remove(Id id);
  // Leaves handler `id` out of the waits for `quiet`: a busy source is taken
  // in batches instead of once per wake-up.
  void Mute(Id id, std::chrono::steady_clock::duration quiet);

  // Waits until something is ready and calls its handlers. An error when the
  // wait itself fails (not for an interruption).
  Status RunOnce();

 private:
  struct Entry {
    int fd = -1;
    bool owned = false;  // a timerfd or signalfd made here
    Handler handler;
    std::chrono::steady_clock::time_point muted_until;
  };
  Id Add(int fd, bool owned, Handler handler);

  std::map<Id, Entry> entries_;
  Id next_id_ = 1;
};

}  // namespace station
