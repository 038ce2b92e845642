// The USB transport over the driver seam: open, chunked writes, the
// status-packet read and release. Every driver call that opens or
// transfers stores its last-error value as the runtime error number, which
// the protocol layer turns into the "%s" of its error texts.
#include "fastboot/usb_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "fastboot/client_state.h"
#include "platform/station_messages.h"

namespace fastboot {
namespace {

UsbDriver& Driver(ClientState& state) { return *state.driver; }

// The shared body of both writes; `progress` adds the chunk to the progress
// context and posts a percentage after every chunk that went out.
int BulkWrite(ClientState& state, UsbHandle* handle, const void* data, int length, bool progress) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (length <= 0) return -1;
  const uint32_t timeout = TransferTimeout(static_cast<uint64_t>(length));
  const auto* bytes = static_cast<const uint8_t*>(data);
  int64_t remaining = length;
  int total = 0;
  while (remaining > 0) {
    const uint32_t chunk = remaining < kMaxChunkSize
                               ? static_cast<uint32_t>(remaining)
                               : kMaxChunkSize;
    uint32_t written = 0;
    const bool ok =
        Driver(state).AdbWriteEndpointSync(handle->write_endpoint, bytes, chunk, &written, timeout);
    StoreErrorNumber(state);
    if (!ok) {
      if (GetLastError() == ERROR_INVALID_HANDLE) ReleaseUsbEndpoints(state, handle);
      return -1;
    }
    // A driver that reports success with nothing written would have this
    // loop wait forever; one that reports more than it was given has lost
    // track of the stream. Either fails the write.
    if (written == 0 || written > chunk) {
      SetLastError(ERROR_GEN_FAILURE);
      StoreErrorNumber(state);
      return -1;
    }
    if (progress) AddProgress(state, written);
    total += static_cast<int>(written);
    bytes += written;
    remaining -= written;
  }
  return total;
}

}  // namespace

uint32_t TransferTimeout(uint64_t length) {
  const uint64_t timeout =
      length * kWriteTimeoutPerByteMs + kWriteTimeoutBaseMs;
  constexpr uint64_t kLargest = std::numeric_limits<uint32_t>::max();
  return timeout > kLargest ? static_cast<uint32_t>(kLargest)
                            : static_cast<uint32_t>(timeout);
}

int32_t ProgressPercentage(uint32_t bytes_done, uint32_t image_size) {
  const uint32_t divisor = image_size / 100;
  if (divisor == 0) return 0;
  const float quotient = static_cast<float>(static_cast<double>(bytes_done) /
                                            static_cast<double>(divisor));
  return static_cast<int32_t>(quotient);
}

void PostProgressStatus(ClientState& state, int64_t value) {
  const ProgressContext& progress = state.progress;
  platform::PostMessage(progress.station_window, platform::UM_PORT_STATUS,
                        progress.port_index, value);
}

void AddProgress(ClientState& state, uint32_t bytes) {
  ProgressContext& progress = state.progress;
  progress.bytes_done += bytes;  // wraps modulo 2^32, as the station expects
  PostProgressStatus(state, ProgressPercentage(progress.bytes_done, progress.image_size));
}

void StoreErrorNumber(ClientState& state) {
  const int number = static_cast<int>(GetLastError());
  state.error_number = number;
  errno = number;
}

std::string ErrorNumberText(ClientState& state) {
  const int number = state.error_number;
  return "error " + std::to_string(number) + ": " +
         SystemErrorMeaning(static_cast<uint32_t>(number));
}

UsbHandle* OpenUsbByName(ClientState& state, const wchar_t* path) {
  auto* handle = new (std::nothrow) UsbHandle();
  if (handle == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    StoreErrorNumber(state);
    return nullptr;
  }
  std::fputs("Get interface_name\n", state.console_out);

  UsbDriver& driver = Driver(state);
  handle->interface_handle = driver.AdbCreateInterfaceByName(path);
  if (handle->interface_handle == nullptr) {
    delete handle;
    StoreErrorNumber(state);
    return nullptr;
  }

  bool ok = false;
  do {
    handle->read_endpoint = driver.AdbOpenDefaultBulkReadEndpoint(
        handle->interface_handle, kAdbOpenAccessReadWrite,
        kAdbOpenSharingReadWrite);
    if (handle->read_endpoint == nullptr) break;
    handle->write_endpoint = driver.AdbOpenDefaultBulkWriteEndpoint(
        handle->interface_handle, kAdbOpenAccessReadWrite,
        kAdbOpenSharingReadWrite);
    if (handle->write_endpoint == nullptr) break;

    unsigned long chars = 0;
    driver.AdbGetInterfaceName(handle->interface_handle, nullptr, &chars, true);
    if (chars == 0) break;
    handle->interface_name.reset(new (std::nothrow) char[chars]);
    if (handle->interface_name == nullptr) {
      SetLastError(ERROR_OUTOFMEMORY);
      break;
    }
    if (!driver.AdbGetInterfaceName(handle->interface_handle,
                                    handle->interface_name.get(), &chars,
                                    true)) {
      break;
    }
    ok = true;
  } while (false);
  if (ok) {
    state.open_handle = handle;
    return handle;
  }

  // Releasing closes handles, which may overwrite the last-error value: the
  // caller must see the reason of the step that failed.
  StoreErrorNumber(state);
  const uint32_t saved = GetLastError();
  ReleaseUsbEndpoints(state, handle);
  delete handle;
  SetLastError(saved);
  return nullptr;
}

int UsbBulkWrite(ClientState& state, UsbHandle* handle, const void* data, int length) {
  return BulkWrite(state, handle, data, length, /*progress=*/false);
}

int UsbBulkWriteProgress(ClientState& state, UsbHandle* handle, const void* data, int length) {
  return BulkWrite(state, handle, data, length, /*progress=*/true);
}

int UsbBulkRead(ClientState& state, UsbHandle* handle, void* buffer) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  for (;;) {
    uint32_t received = 0;
    const bool ok = Driver(state).AdbReadEndpointSync(handle->read_endpoint, buffer,
                                                      kReadPacketSize, &received, kReadTimeoutMs);
    StoreErrorNumber(state);
    if (ok) {
      // A driver never hands back more than it was asked for; should one
      // claim to, the count is not trusted beyond the buffer.
      return received > kReadPacketSize ? static_cast<int>(kReadPacketSize)
                                        : static_cast<int>(received);
    }
    const uint32_t error = GetLastError();
    if (error == ERROR_SEM_TIMEOUT) continue;
    if (error == ERROR_INVALID_HANDLE) ReleaseUsbEndpoints(state, handle);
    return -1;
  }
}

void ReleaseUsbEndpoints(ClientState& state, UsbHandle* handle) {
  if (handle == nullptr) return;
  UsbDriver& driver = Driver(state);
  handle->interface_name.reset();
  if (handle->write_endpoint != nullptr) driver.AdbCloseHandle(handle->write_endpoint);
  if (handle->read_endpoint != nullptr) driver.AdbCloseHandle(handle->read_endpoint);
  if (handle->interface_handle != nullptr) {
    driver.AdbCloseHandle(handle->interface_handle);
  }
  handle->write_endpoint = nullptr;
  handle->read_endpoint = nullptr;
  handle->interface_handle = nullptr;
}

void CloseUsbHandle(ClientState& state, UsbHandle* handle) {
  if (handle == nullptr) return;
  ReleaseUsbEndpoints(state, handle);
  if (state.open_handle == handle) state.open_handle = nullptr;
  delete handle;
  state.DeviceReleased = 1;
  ++state.handles_closed;
}

}  // namespace fastboot
