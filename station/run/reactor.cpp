/*
 * Turns readable descriptors, timers and signals into handler calls on the thread that runs
 * RunOnce. Add files each source under a new id in one map; RunOnce polls those not muted and
 * looks each ready one up again before its call, since handlers may change the map. Timers and
 * signals read their own descriptors, but a reader's handler must take its own data, or the next
 * poll reports it again.
 */
#include "station/run/reactor.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace station {
namespace {

using Steady = std::chrono::steady_clock;

Status Errno(const char* what) {
  return Status::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Reactor::~Reactor() {
  for (const auto& [id, e] : entries_) {
    if (e.owned) ::close(e.fd);
  }
}

Reactor::Id Reactor::Add(int fd, bool owned, Handler handler) {
  // Ids count up and are not given twice, so a stale id cannot reach a later handler, and the
  // map's order is that of registration.
  const Id id = next_id_++;
  entries_[id] = Entry{fd, owned, std::move(handler), {}};
  return id;
}

Reactor::Id Reactor::AddReader(int fd, Handler handler) {
  return Add(fd, false, std::move(handler));
}

StatusOr<Reactor::Id> Reactor::AddTimer(std::chrono::milliseconds period, Handler handler) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return Errno("timerfd_create");
  // The part below a second: 1500 ms gives ns = 500000000 and s = 1. A period of zero would leave
  // the timer disarmed.
  const long ns = static_cast<long>(std::chrono::nanoseconds(period).count() % 1000000000);
  const time_t s =
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  const itimerspec every{{s, ns}, {s, ns}};
  if (::timerfd_settime(fd, 0, &every, nullptr) != 0) {
    // Taken before close, which may overwrite errno.
    const Status status = Errno("timerfd_settime");
    ::close(fd);
    return status;
  }
  return Add(fd, true, [fd, handler = std::move(handler)] {
    uint64_t expirations;
    // The read resets the count, so a loop held up for several periods makes one call, not one for
    // each.
    if (::read(fd, &expirations, sizeof expirations) == sizeof expirations) handler();
  });
}

StatusOr<Reactor::Id> Reactor::AddSignals(std::initializer_list<int> signals,
                                          std::function<void(int)> handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Errno("signalfd");
  return Add(fd, true, [fd, handler = std::move(handler)] {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == sizeof info) handler(static_cast<int>(info.ssi_signo));
  });
}

void Reactor::Remove(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.owned) ::close(it->second.fd);
  entries_.erase(it);
}

// Counts from the next RunOnce: a handler already found ready in the current round still runs.
void Reactor::Mute(Id id, Steady::duration quiet) {
  if (auto it = entries_.find(id); it != entries_.end())
    it->second.muted_until = Steady::now() + quiet;
}

Status Reactor::RunOnce() {
  std::vector<pollfd> fds;
  std::vector<Id> ids;
  const auto now = Steady::now();
  std::optional<Steady::time_point> wake;  // the end of the first mute
  for (const auto& [id, e] : entries_) {
    if (e.muted_until > now) {
      if (!wake || e.muted_until < *wake) wake = e.muted_until;
      continue;
    }
    fds.push_back({e.fd, POLLIN, 0});
    ids.push_back(id);
  }
  // Rounded up: with 0.4 ms of quiet left, rounding down would give 0 and RunOnce would spin until
  // the mute ended.
  const int timeout =
      wake ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count())
           : -1;
  if (::poll(fds.data(), fds.size(), timeout) < 0) {
    return errno == EINTR ? Status::Ok() : Errno("poll");
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    // Set for a hang-up or an error too, though only POLLIN was asked for.
    if (!fds[i].revents) continue;
    // An earlier handler may have removed this one, or put another on the
    // same descriptor number.
    auto it = entries_.find(ids[i]);
    if (it == entries_.end() || it->second.fd != fds[i].fd) continue;
    Handler handler = it->second.handler;  // may remove itself while running
    handler();
  }
  return Status::Ok();
}

}  // namespace station
