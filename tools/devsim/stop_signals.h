// How the simulator programs run until they are told to stop: SIGTERM or
// SIGINT, taken synchronously by the main thread, a time limit, or the
// terminal finishing on its own.
#pragma once

#include <signal.h>

#include <functional>

#include "tools/devsim/device.h"

namespace devsim {

class StopSignals {
 public:
  // Blocks the stop signals for this thread and the threads it starts
  // afterwards; make it before starting the terminal.
  StopSignals();

  // Returns once a stop signal came, `time_limit_seconds` (when above 0)
  // passed, or `finished` says so.
  void Wait(double time_limit_seconds, const std::function<bool()>& finished) const;

 private:
  sigset_t signals_;
};

// "<program>: stopped after N <sessions>, N commands, N bytes" on stderr.
void PrintStopped(const char* program, const char* sessions, const DeviceStats& stats);

}  // namespace devsim
