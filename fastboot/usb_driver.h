// The seam below the USB transport: the seven operations of the Android USB
// driver interface, the system error codes they report through the thread's
// last-error value, and the chooser that picks a backend for a path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fastboot {

// System error codes (Windows numbering) that the transport tests or sets
// and that the backends report. Values are fixed: the error texts above the
// transport describe them.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_CONNECTION_REFUSED = 1225;

// What a system error code means, in Windows' words for it (lower case, no
// full stop): "the handle is invalid" for 6. Every code above has its text;
// any other number is "unknown system error".
const char* SystemErrorMeaning(uint32_t code);

// GetLastError / SetLastError: one value per thread, as the driver library
// leaves its reasons there.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// An opaque library handle (interface or endpoint); null is no handle.
using AdbHandle = void*;

// Access and sharing modes the transport passes when it opens endpoints.
inline constexpr int kAdbOpenAccessReadWrite = 0;
inline constexpr int kAdbOpenSharingReadWrite = 0;

// What a backend opened for an interface handle, as far as it can tell:
// the serial number the terminal reported (USB) or that named its socket
// (a simulated terminal), and its physical place ("usb-<bus>-<ports>",
// empty when it has none).
struct OpenedDevice {
  std::string serial;
  std::string location;
};

// The seven driver operations. Every failing call leaves its reason in the
// thread's last-error value. Implementations must accept a null or already
// closed handle and fail with ERROR_INVALID_HANDLE.
class UsbDriver {
 public:
  virtual ~UsbDriver() = default;

  // The interface named by `path` (wide text), or null.
  virtual AdbHandle AdbCreateInterfaceByName(const wchar_t* path) = 0;
  // The interface's default bulk endpoints (device to host / host to
  // device), or null.
  virtual AdbHandle AdbOpenDefaultBulkReadEndpoint(AdbHandle interface_handle,
                                                   int access_mode,
                                                   int sharing_mode) = 0;
  virtual AdbHandle AdbOpenDefaultBulkWriteEndpoint(AdbHandle interface_handle,
                                                    int access_mode,
                                                    int sharing_mode) = 0;
  // With a null `buffer`: sets *chars to the buffer size the name needs,
  // terminator included, and returns false. With a buffer of *chars
  // characters: stores the name (8-bit when `ansi`) and returns true.
  virtual bool AdbGetInterfaceName(AdbHandle interface_handle, void* buffer,
                                   unsigned long* chars, bool ansi) = 0;
  // Sends `length` bytes within `timeout_ms`. True with *written set, or
  // false with the reason in the last-error value.
  virtual bool AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                                    uint32_t length, uint32_t* written,
                                    uint32_t timeout_ms) = 0;
  // Receives one packet of at most `length` bytes within `timeout_ms`.
  // True with *read set, or false (ERROR_SEM_TIMEOUT when nothing came).
  virtual bool AdbReadEndpointSync(AdbHandle endpoint, void* buffer,
                                   uint32_t length, uint32_t* read,
                                   uint32_t timeout_ms) = 0;
  // Closes an interface or endpoint handle; false for an unknown handle.
  virtual bool AdbCloseHandle(AdbHandle handle) = 0;

  // Not one of the driver library's operations: which device an interface
  // handle has open, so that a worker can say what it flashed. False when
  // the backend cannot tell (a network device, a test's fake).
  virtual bool DescribeInterface(AdbHandle /*interface_handle*/, OpenedDevice* /*opened*/) {
    return false;
  }
};

// The process's real driver: loopback devices of the device directory and
// "tcp:HOST:PORT" paths first, then USB through libusb. Never null; lives
// for the whole process.
UsbDriver* DefaultUsbDriver();

// The path conversions of the driver boundary: one wide character per byte
// and back, so that any 8-bit path survives the round trip unchanged.
std::wstring WidenPath(std::string_view path);
std::string NarrowPath(const wchar_t* path);

// AdbGetInterfaceName for a backend that knows the interface's name: with
// no buffer, or one too small, sets `*chars` to the size needed (the name
// and its zero) and fails with ERROR_MORE_DATA; otherwise stores the name as
// 8-bit (`ansi`) or wide text.
bool CopyInterfaceName(const std::string& name, void* buffer, unsigned long* chars, bool ansi);

}  // namespace fastboot
