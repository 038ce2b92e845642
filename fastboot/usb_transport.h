// The USB transport: one opened device (UsbHandle), chunked bulk writes with
// and without progress posts, the status-packet read, and the release of a
// device. The only layer that calls the driver seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fastboot/usb_driver.h"

namespace fastboot {

struct ClientState;

inline constexpr uint32_t kMaxChunkSize = 1048576;  // 1 MiB per driver write
inline constexpr uint32_t kReadPacketSize = 64;     // one status packet
inline constexpr uint32_t kReadTimeoutMs = 1012;
inline constexpr uint32_t kWriteTimeoutPerByteMs = 8;
inline constexpr uint32_t kWriteTimeoutBaseMs = 500;

// One opened device. A new record has all four fields cleared; a released
// one has them cleared again but stays allocated until CloseUsbHandle.
struct UsbHandle {
  AdbHandle interface_handle = nullptr;
  AdbHandle read_endpoint = nullptr;   // device to host
  AdbHandle write_endpoint = nullptr;  // host to device
  std::unique_ptr<char[]> interface_name;  // as the driver reports it (ANSI)
};

// Opens the device named by `path`. Returns a handle the caller owns until
// CloseUsbHandle, or null with the reason in the last-error value and the
// error number. Writes "Get interface_name\n" to standard output.
UsbHandle* OpenUsbByName(ClientState& state, const wchar_t* path);

// Writes `length` bytes in chunks of at most 1 MiB. Returns `length` when
// all went out, otherwise -1 (nothing is sent for a length of 0 or less).
// A driver error of ERROR_INVALID_HANDLE releases the endpoints.
int UsbBulkWrite(ClientState& state, UsbHandle* handle, const void* data, int length);

// UsbBulkWrite that also adds every chunk to the progress context's byte
// count and posts the resulting percentage to the station.
int UsbBulkWriteProgress(ClientState& state, UsbHandle* handle, const void* data, int length);

// Reads one packet of at most 64 bytes into `buffer` (64 bytes or more),
// repeating reads that time out. Returns the byte count (0 to 64) or -1;
// ERROR_INVALID_HANDLE releases the endpoints.
int UsbBulkRead(ClientState& state, UsbHandle* handle, void* buffer);

// Closes the driver handles and frees the name; the record stays allocated
// with its fields cleared. Null does nothing.
void ReleaseUsbEndpoints(ClientState& state, UsbHandle* handle);

// Releases and frees `handle` and sets DeviceReleased. Null does nothing.
// The handle must not be used afterwards.
void CloseUsbHandle(ClientState& state, UsbHandle* handle);

// The time-out of a write call: length x 8 + 500 ms, computed once from the
// whole length; lengths whose time-out does not fit 32 bits get the largest
// one rather than a wrapped small one.
uint32_t TransferTimeout(uint64_t length);

// The percentage posted for `bytes_done` of an image of `image_size` bytes:
// integer divisor image_size / 100, single-precision quotient truncated;
// 0 for images under 100 bytes. May exceed 100.
int32_t ProgressPercentage(uint32_t bytes_done, uint32_t image_size);

// Adds `bytes` to the progress context's count and posts the percentage.
void AddProgress(ClientState& state, uint32_t bytes);

// Posts UM_PORT_STATUS with `value` to the progress context's station
// window and port.
void PostProgressStatus(ClientState& state, int64_t value);

// Copies the thread's last-error value into the error number (and errno).
void StoreErrorNumber(ClientState& state);

// The stored error number and what it means, for the texts in parentheses:
// "error 6: the handle is invalid". The number is a Windows system error
// code, so the C library's strerror would name some other error.
std::string ErrorNumberText(ClientState& state);

}  // namespace fastboot
