// The fastboot client's process-wide values in one state object: the
// released flag, the progress context, the latest error text, the sparse
// staging buffer, the action queue and the seams the free functions use.
// State().Reset() gives a test a fresh process.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/env.h"

namespace fastboot {

class UsbDriver;
struct UsbHandle;

inline constexpr size_t kErrorTextSize = 128;   // 127 characters and a zero
inline constexpr size_t kUsbBufSize = 512;      // sparse staging block
inline constexpr size_t kActionCommandSize = 64;
inline constexpr size_t kActionMessageSize = 256;

// Where the station hears about transfers. Filled by the flash entry at the
// start of every image flash.
struct ProgressContext {
  platform::WindowHandle station_window = nullptr;  // borrowed; null reaches nobody
  int32_t port_index = 0;                           // wParam of every post
  uint32_t image_size = 0;  // bytes of the image being flashed
  uint32_t bytes_done = 0;  // running count for percentages; wraps mod 2^32
};

// Gathers a sparse stream so that every USB write but a piece's last is a
// multiple of 512 bytes. `fill` is 0 between downloads.
struct UsbStagingBuffer {
  std::array<uint8_t, kUsbBufSize> data{};
  size_t fill = 0;
};

enum class ActionKind : uint32_t {
  kDownload = 1,        // data: image bytes, size: their count
  kCommand = 2,         // command: the text to send
  kQuery = 3,           // command: "getvar:..."; query_copy: the variable
  kSparseDownload = 4,  // data: a struct sparse_file* piece
};

struct ClientState;
struct FastbootAction;
// Decides whether the queue goes on: 0 continues, anything else stops it.
using ActionCallback = int (*)(FastbootAction* action, int status,
                               const char* text);

// One queued action. The queue owns it from AppendAction until the queue is
// cleared; `data` is borrowed from whoever queued it.
struct FastbootAction {
  ActionKind kind = ActionKind::kCommand;
  std::unique_ptr<FastbootAction> next;
  char command[kActionCommandSize] = {};  // at most 63 characters
  const void* data = nullptr;
  uint32_t size = 0;          // download: byte count; otherwise 0
  std::string query_copy;     // query: a copy of the variable name (unused)
  std::string message;        // written as "%s...\n" before running; empty: none
  ActionCallback callback = nullptr;
  ClientState* state = nullptr;  // the client that queued it; callbacks report there
  double start = -1;          // clock when started (or last split); -1 before
};

// Every value of the fastboot client that exists once per process.
struct ClientState {
  platform::Env* env = nullptr;  // clock and debug trace
  UsbDriver* driver = nullptr;   // the seven driver operations
  FILE* console_out = stdout;    // "Get interface_name", "execute_queue"
  FILE* console_err = stderr;    // progress lines, device INFO, fatal errors

  int DeviceReleased = 0;  // 1 once any UsbHandle was closed; never reset
  // Handles closed so far: a caller compares it before and after a call to
  // learn whether that call freed the handle it passed.
  uint64_t handles_closed = 0;
  // The handle opened last and not closed since. A worker whose image failed
  // ends without closing its device; the handle stays reachable until the
  // process ends, which releases it.
  UsbHandle* open_handle = nullptr;
  ProgressContext progress;
  char FastbootErrorText[kErrorTextSize] = {};
  UsbStagingBuffer usb_buf;
  int error_number = 0;  // the runtime error number the transport stored

  std::unique_ptr<FastbootAction> queue_head;
  FastbootAction* queue_tail = nullptr;

  // Device's download limit: -1 unknown, else the answer (0: none).
  int64_t download_limit = -1;

  // Where FatalError ends up once its message is printed, with the exit
  // status (1). The default ends the process with exit(); a fuzz target or
  // a test sets one that jumps or throws back to itself instead. It must
  // not return: FatalError aborts if it does.
  using FatalHook = void (*)(int status);
  FatalHook fatal_exit = ExitProcess;
  [[noreturn]] static void ExitProcess(int status);

  ClientState();
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // Back to the state of a new process, with the given seams (null picks
  // the real ones). Releases every queued action.
  void Reset(platform::Env* new_env = nullptr, UsbDriver* new_driver = nullptr);
};

// Whether a transport failure closed a handle since construction: every
// failure that loses the device closes the handle it used, so a caller
// that may not touch the handle again compares before and after.
class CloseMark {
 public:
  explicit CloseMark(const ClientState& state)
      : state_(state), closed_before_(state.handles_closed) {}
  bool HandleClosed() const { return state_.handles_closed != closed_before_; }

 private:
  const ClientState& state_;
  uint64_t closed_before_;
};

// The process's state object. Never null. Called only at the client's edges
// (the exported WinFB_ functions, the worker's adapter, tests and tools);
// everything inside the client takes the state as a parameter.
ClientState& State();

// Releases every queued action and leaves the queue empty. The list is
// unlinked one by one, so a long queue cannot exhaust the stack.
void ClearActionQueue(ClientState& state);

}  // namespace fastboot
