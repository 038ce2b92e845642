/*
 * Blocks SIGTERM and SIGINT on construction, then collects them synchronously in a polling wait,
 * so no handler runs and a signal that arrives before the wait stays pending and ends it at once.
 */
#include "tools/devsim/stop_signals.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>

namespace devsim {
namespace {

constexpr long kPollNanoseconds = 100 * 1000 * 1000;

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::Wait(double time_limit_seconds, const std::function<bool()>& finished) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    timespec slice{0, kPollNanoseconds};
    // Gives -1 when the slice runs out, which falls through to the other two conditions.
    const int sig = sigtimedwait(&signals_, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) return;
    if (finished && finished()) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Checked once per slice, so a limit of 0.25 s ends at about 0.3 s.
    if (time_limit_seconds > 0 && elapsed >= time_limit_seconds) return;
  }
}

void PrintStopped(const char* program, const char* sessions, const DeviceStats& stats) {
  std::fprintf(stderr, "%s: stopped after %llu %s, %llu commands, %llu bytes\n", program,
               static_cast<unsigned long long>(stats.connections), sessions,
               static_cast<unsigned long long>(stats.commands),
               static_cast<unsigned long long>(stats.bytes_received));
}

}  // namespace devsim
