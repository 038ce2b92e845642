// The action queue: appending, running with console lines and station
// posts, the standard result callback, the fatal-error path and the clock.
#include "fastboot/command_queue.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "fastboot/protocol.h"
#include "fastboot/protocol_constants.h"
#include "fastboot/usb_transport.h"
#include "platform/station_messages.h"

namespace fastboot {
namespace {

// On success the callback gets an empty string, not text left over from an earlier failure.
const char* ErrorTextFor(ClientState& state, int status) {
  return status != 0 ? state.FastbootErrorText : "";
}

[[noreturn]] void FatalErrorV(ClientState& state, const char* format, va_list args) {
  std::fputs("error: ", state.console_err);
  std::vfprintf(state.console_err, format, args);
  std::fputs("\n", state.console_err);
  // The hook may exit, throw or jump away, so callers must release what they hold before they get
  // here.
  state.fatal_exit(1);
  std::abort();  // a hook that returned: the caller cannot go on
}

FastbootAction* AppendActionV(ClientState& state, ActionKind kind, const char* format,
                              va_list args) {
  auto action = std::unique_ptr<FastbootAction>(new (std::nothrow) FastbootAction());
  if (action == nullptr) FatalError(state, "out of memory");

  // vsnprintf returns the full length without the terminator, so 63 characters fit and 64 are
  // refused. A command is never sent cut short.
  const int length = std::vsnprintf(action->command, sizeof action->command, format, args);
  if (length < 0 || static_cast<size_t>(length) >= kActionCommandSize) {
    // Freed by hand because a hook that exits or jumps would skip this unique_ptr's destructor.
    action.reset();
    FatalError(state, "Command length (%d) exceeds maximum size (%d)", length,
               static_cast<int>(kActionCommandSize));
  }

  action->kind = kind;
  action->start = -1;
  action->callback = ReportActionResult;
  action->state = &state;
  // Taken before the move below empties the unique_ptr. The node itself does not move, so the
  // pointer stays valid until the queue is cleared.
  FastbootAction* raw = action.get();
  // A null tail means an empty queue, so the new action becomes the head; otherwise the old tail
  // takes ownership of it.
  if (state.queue_tail != nullptr) {
    state.queue_tail->next = std::move(action);
  } else {
    state.queue_head = std::move(action);
  }
  state.queue_tail = raw;
  return raw;
}

// Unlike a command, a message that is too long is cut, to 255 characters, since it is only shown
// on the console.
std::string MakeActionMessageV(ClientState& state, const char* format, va_list args) {
  char buffer[kActionMessageSize];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  try {
    return std::string(buffer);
  } catch (const std::bad_alloc&) {
    FatalError(state, "out of memory");
  }
}

}  // namespace

void FatalError(ClientState& state, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FatalErrorV(state, format, args);
}

double ClockSeconds(ClientState& state) {
  const platform::LocalTime now = state.env->GetLocalTime();
  std::tm calendar{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  calendar.tm_year = now.year - 1900;
  calendar.tm_mon = now.month - 1;
  calendar.tm_mday = now.day;
  calendar.tm_hour = now.hour;
  calendar.tm_min = now.minute;
  calendar.tm_sec = now.second;
  calendar.tm_isdst = -1;  // the runtime decides on daylight saving
  // mktime yields whole seconds; the milliseconds are added as a fraction, so 250 ms adds 0.25.
  return static_cast<double>(std::mktime(&calendar)) + now.milliseconds / 1000.0;
}

FastbootAction* AppendAction(ClientState& state, ActionKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FastbootAction* action = AppendActionV(state, kind, format, args);
  va_end(args);
  return action;
}

std::string MakeActionMessage(ClientState& state, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = MakeActionMessageV(state, format, args);
  va_end(args);
  return message;
}

// Returns the status unchanged, so with this callback any failure stops the queue.
int ReportActionResult(FastbootAction* action, int status, const char* text) {
  ClientState& state = *action->state;
  FILE* console = state.console_err;
  if (status != 0) {
    std::fprintf(console, "FAILED (%s)\n", text);
    return status;
  }
  const double now = ClockSeconds(state);
  std::fprintf(console, "OKAY [%7.3fs]\n", now - action->start);
  // Restarts the interval, so another report for the same action shows only the time since this
  // one. With a start of 10.0 and a clock of 10.25, the line above prints 0.250 and the start
  // becomes 10.25.
  action->start = now;
  return status;
}

// Runs the actions in the order they were appended and returns the last callback's result. Actions
// stay in the queue afterwards; ClearActionQueue frees them.
int ExecuteQueue(ClientState& state, UsbHandle* handle) {
  if (state.queue_head == nullptr) return 0;

  double queue_start = -1;
  char response[kMaxCommandLength + 1];
  // The extra byte keeps a terminator behind a response that fills all kMaxCommandLength bytes.
  response[kMaxCommandLength] = '\0';
  int result = 0;
  for (FastbootAction* action = state.queue_head.get(); action != nullptr;
       action = action->next.get()) {
    action->start = ClockSeconds(state);
    if (queue_start < 0) queue_start = action->start;
    if (!action->message.empty()) {
      std::fprintf(state.console_err, "%s...\n", action->message.c_str());
    }

    int status = 0;
    switch (action->kind) {
      case ActionKind::kDownload:
        PostProgressStatus(state, platform::STATUS_DOWNLOAD);
        status = DownloadData(state, handle, action->data, action->size);
        // The callback's result, not the status, decides whether the queue goes on: a callback
        // that returns 0 for a failed transfer lets the next action run.
        result = action->callback(action, status, ErrorTextFor(state, status));
        break;
      case ActionKind::kCommand:
        // For a command with a nonzero flash code, the station gets 0 and then the code, both
        // before the command is sent.
        if (const int64_t code = FollowedFlashCode(action->command, FlashMatch::kExact)) {
          PostProgressStatus(state, 0);
          PostProgressStatus(state, code);
        }
        status = SendCommand(state, action->command, handle, 0, nullptr);
        result = action->callback(action, status, ErrorTextFor(state, status));
        // A failed command ends the run here, without the total time.
        if (result != 0) return result;
        break;
      case ActionKind::kQuery:
        // Only a query passes a response buffer; its callback receives the device's answer on
        // success and the error text on failure.
        status = SendCommand(state, action->command, handle, 0, response);
        result = action->callback(
            action, status, status != 0 ? state.FastbootErrorText : response);
        break;
      case ActionKind::kSparseDownload:
        // The cast drops const because the action's one data field also serves plain downloads,
        // which only read it.
        status = DownloadSparse(state, handle,
                                static_cast<struct sparse_file*>(const_cast<void*>(action->data)));
        result = action->callback(action, status, ErrorTextFor(state, status));
        break;
      default:
        FatalError(state, "bogus action");
    }
    // Leaves the loop rather than the function, so a failed download or query still prints the
    // total time.
    if (result != 0) break;
  }
  std::fprintf(state.console_err, "finished. total time: %.3fs\n",
               ClockSeconds(state) - queue_start);
  return result;
}

}  // namespace fastboot
