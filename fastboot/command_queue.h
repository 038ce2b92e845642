// The action queue of the fastboot client: actions appended first and run
// in order, timed and reported on the console, with the station posts that
// mark downloads and followed flash commands. Also the client's fatal-error
// path and its clock.
#pragma once

#include "fastboot/client_state.h"

namespace fastboot {

// Appends a cleared action of `kind` whose command is the formatted text;
// start = -1, callback = ReportActionResult. The caller fills data, size
// and message. Ends the process (FatalError) when memory runs out or the
// command does not fit in 63 characters. The queue owns the action.
FastbootAction* AppendAction(ClientState& state, ActionKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The formatted text cut to 255 characters. Ends the process when memory
// runs out.
std::string MakeActionMessage(ClientState& state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs every queued action in order, stopping at the first failure. Returns
// 0 when all succeeded (or the queue is empty), else the failing result.
// The queue itself is left as it is: the caller clears it.
int ExecuteQueue(ClientState& state, UsbHandle* handle);

// The standard callback: "FAILED (%s)\n" for a non-zero status, else
// "OKAY [%7.3fs]\n" with the time since the action's start (which becomes
// now). Returns `status`.
int ReportActionResult(FastbootAction* action, int status, const char* text);

// Writes "error: ", the message and "\n" to the console and ends through
// the state's fatal_exit hook with status 1 (by default exit(1)). Nothing
// is posted to the station.
[[noreturn]] void FatalError(ClientState& state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Local time in seconds (calendar seconds plus milliseconds / 1000).
double ClockSeconds(ClientState& state);

}  // namespace fastboot
