// The fastboot client's per-process state object.
#include "fastboot/client_state.h"

#include <cstdlib>

#include "fastboot/usb_driver.h"

namespace fastboot {
namespace {

// Frees the nodes in a loop. Move assignment takes the next pointer out before the old node is
// deleted, so each destructor finds an empty next and does not recurse down the list.
void ReleaseActions(ClientState& state) {
  std::unique_ptr<FastbootAction> action = std::move(state.queue_head);
  while (action != nullptr) action = std::move(action->next);
  // The tail is a raw pointer into the nodes just freed, and AppendActionV would link through it
  // if it stayed set.
  state.queue_tail = nullptr;
}

}  // namespace

ClientState::ClientState()
    : env(platform::Env::Default()), driver(DefaultUsbDriver()) {}

ClientState::~ClientState() { ReleaseActions(*this); }

void ClientState::Reset(platform::Env* new_env, UsbDriver* new_driver) {
  ReleaseActions(*this);
  env = new_env != nullptr ? new_env : platform::Env::Default();
  driver = new_driver != nullptr ? new_driver : DefaultUsbDriver();
  console_out = stdout;
  console_err = stderr;
  DeviceReleased = 0;
  handles_closed = 0;
  open_handle = nullptr;
  progress = ProgressContext();
  FastbootErrorText[0] = '\0';
  usb_buf = UsbStagingBuffer();
  error_number = 0;
  download_limit = -1;
  fatal_exit = ExitProcess;
  SetLastError(ERROR_SUCCESS);
}

void ClientState::ExitProcess(int status) { std::exit(status); }

ClientState& State() {
  // Kept on the heap so that code running during exit() can still use it.
  static ClientState* state = new ClientState();  // never destroyed
  return *state;
}

void ClearActionQueue(ClientState& state) { ReleaseActions(state); }

}  // namespace fastboot
