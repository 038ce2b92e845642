// The eight exported device functions over the transport, the protocol and
// the image flashing. No exception leaves them: running out of memory ends
// the process through the client's fatal-error path, as everywhere else in
// the client.
#include "fastboot/device_functions.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fastboot/client_state.h"
#include "fastboot/command_queue.h"
#include "fastboot/flash_image.h"
#include "fastboot/protocol.h"
#include "fastboot/protocol_constants.h"
#include "fastboot/usb_transport.h"

namespace fastboot {
namespace {

// Offers the fastboot client as flat C functions: open a device, ask for its variables, flash an
// image, restart it and close it. Calls share the process-wide State() and report through return
// codes and buffers the caller owns. Variables and restarts go straight to SendCommand, while a
// flash goes through FlashImage. A handle comes from the open call and ends with the close call,
// or earlier when the transport closes it during a query or flash.
inline constexpr size_t kIdentityTextSize = 512;
inline constexpr size_t kIdentityResponseSize = 128;

struct IdentityVariable {
  const char* name;
  const char* label;
};
constexpr IdentityVariable kIdentityVariables[] = {
    {"product", "product:"},
    {"serialno", "serialno:"},
    {"secure", "secure:"},
};

// Sends "getvar:<name>" at once; `response` (61 bytes or null) receives the
// answer or stays empty. Nothing is left in the action queue, so the next
// flash sends only its own commands.
int QueryVariable(ClientState& state, UsbHandle* handle, const char* name, char* response) {
  char command[kMaxCommandLength + 1];
  std::snprintf(command, sizeof command, "getvar:%s", name);
  return SendCommand(state, command, handle, 0, response);
}

}  // namespace
}  // namespace fastboot

using fastboot::State;
using fastboot::UsbHandle;

extern "C" {

WinFB_Handle WinFB_OpenUsb(const char* path) {
  if (path == nullptr) {
    fastboot::SetLastError(fastboot::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Widening the path allocates, and an exception must not cross the C boundary, so running out of
  // memory becomes an error number and a null handle here.
  try {
    const std::wstring wide = fastboot::WidenPath(path);
    return fastboot::OpenUsbByName(State(), wide.c_str());
  } catch (const std::bad_alloc&) {
    fastboot::SetLastError(fastboot::ERROR_OUTOFMEMORY);
    fastboot::StoreErrorNumber(State());
    return nullptr;
  }
}

int WinFB_GetBootVersion(WinFB_Handle handle, char* buffer) {
  if (handle == nullptr) return -1;
  // The result is dropped on purpose: a refusal shows as an empty buffer, and the return value
  // tells no more than whether there was a handle.
  fastboot::QueryVariable(State(), handle, "version", buffer);
  return 0;
}

int WinFB_GetVariousInfo(WinFB_Handle handle, char* buffer) {
  if (handle == nullptr) return -1;
  // The longest text is 24 characters of labels, 3 * 60 of values and 2 bars, 206 in all, or 207
  // bytes with the terminator.
  char text[fastboot::kIdentityTextSize] = {};
  size_t used = 0;
  bool lost = false;
  fastboot::ClientState& state = State();
  for (const auto& variable : fastboot::kIdentityVariables) {
    char response[fastboot::kIdentityResponseSize] = {};
    if (!lost) {
      // The mark must be taken before the query so that HandleClosed tells whether this query
      // closed the handle. After that the handle is freed, so later variables skip the query and
      // add just their label.
      const fastboot::CloseMark mark(state);
      fastboot::QueryVariable(state, handle, variable.name, response);
      lost = mark.HandleClosed();
    }
    // Compares addresses, so the loop variable has to stay a reference; a copy would never match
    // and a bar would follow the last value.
    const bool last = &variable == &std::end(fastboot::kIdentityVariables)[-1];
    used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used,
                                              "%s%s%s", variable.label, response,
                                              last ? "" : "|"));
  }
  // The extra byte copies the terminator.
  if (buffer != nullptr) std::memcpy(buffer, text, used + 1);
  return 0;
}

int WinFB_NewDownLoad(WinFB_Handle handle, const char* partition,
                      const char* path, void* window, int port,
                      char* error_text) {
  // Null arguments keep this -1 and skip the flash, but still reach the copy of the error text
  // below.
  int result = -1;
  if (handle != nullptr && partition != nullptr && path != nullptr) {
    try {
      result = fastboot::FlashImage(State(), handle, partition, path,
                                    static_cast<platform::WindowHandle>(window), port);
    } catch (const std::bad_alloc&) {
      fastboot::FatalError(State(), "out of memory");
    }
  }
  if (error_text != nullptr) {
    // Copies whatever failure was stored last, so after a success the text may come from an
    // earlier call.
    std::snprintf(error_text, fastboot::kErrorTextSize, "%s",
                  State().FastbootErrorText);
  }
  return result;
}

int WinFB_Reboot(WinFB_Handle handle) {
  if (handle == nullptr) return -1;
  return fastboot::SendCommand(State(), "reboot", handle, 0, nullptr);
}

int WinFB_BootLoader(WinFB_Handle handle) {
  if (handle == nullptr) return -1;
  return fastboot::SendCommand(State(), "reboot-bootloader", handle, 0, nullptr);
}

int WinFB_CloseUsb(WinFB_Handle handle) {
  fastboot::CloseUsbHandle(State(), handle);
  return 0;
}

// The flag belongs to the process, not to a handle: with two devices open, closing one sets it for
// both.
int WinFB_GetHandle(void) { return State().DeviceReleased; }

}  // extern "C"
