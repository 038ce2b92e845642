// The loopback backend of the driver seam: fastboot over TCP protocol v1
// (handshake "FB01", then packets of an 8-byte big-endian length and their
// bytes), to a network device ("tcp:HOST:PORT") or to a simulated device
// listening on a Unix stream socket in the device directory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fastboot/usb_driver.h"

namespace fastboot {

class LoopbackDriver : public UsbDriver {
 public:
  // Asked for the device folder at each look-up, so a process that follows
  // its environment sees a change of it.
  using FolderSource = std::function<std::string()>;

  // Devices are looked up in `device_folder`.
  explicit LoopbackDriver(std::string device_folder);
  explicit LoopbackDriver(FolderSource device_folder);
  ~LoopbackDriver() override;

  // Accepts "tcp:HOST[:PORT]" and Windows-form paths whose device is
  // registered in the device directory; anything else fails with
  // ERROR_FILE_NOT_FOUND. Connecting and the handshake are bounded in time;
  // a peer that sends a malformed handshake is dropped.
  AdbHandle AdbCreateInterfaceByName(const wchar_t* path) override;
  AdbHandle AdbOpenDefaultBulkReadEndpoint(AdbHandle interface_handle,
                                           int access_mode,
                                           int sharing_mode) override;
  AdbHandle AdbOpenDefaultBulkWriteEndpoint(AdbHandle interface_handle,
                                            int access_mode,
                                            int sharing_mode) override;
  bool AdbGetInterfaceName(AdbHandle interface_handle, void* buffer,
                           unsigned long* chars, bool ansi) override;
  // Sends the bytes as one packet. A peer that is gone: ERROR_INVALID_HANDLE.
  bool AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                            uint32_t length, uint32_t* written,
                            uint32_t timeout_ms) override;
  // Receives one packet. No packet in time: ERROR_SEM_TIMEOUT (a packet
  // begun stays buffered for the next read); a peer that closed:
  // ERROR_INVALID_HANDLE; a packet longer than `length`: ERROR_MORE_DATA,
  // and the connection is dropped since its framing is lost.
  bool AdbReadEndpointSync(AdbHandle endpoint, void* buffer, uint32_t length,
                           uint32_t* read, uint32_t timeout_ms) override;
  bool AdbCloseHandle(AdbHandle handle) override;
  // A simulated terminal of the device directory: the serial number its
  // socket is named by, no place. False for a network device.
  bool DescribeInterface(AdbHandle interface_handle, OpenedDevice* opened) override;

  // The socket path a Windows-form path selects, when such a device is
  // registered (a socket exists there) in a device folder of ours; empty
  // otherwise, and for a path that names a place on the USB bus (only a
  // USB device can be there).
  std::string RegisteredSocket(const std::string& path) const;

 private:
  FolderSource device_folder_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Maps an errno value of a socket call to the system error code reported
// through the last-error value.
uint32_t SystemErrorFromErrno(int error);

// How long connecting and the handshake may take.
inline constexpr int kLoopbackConnectTimeoutMs = 5000;

}  // namespace fastboot
