// The USB backend of the driver seam, on libusb-1.0: finds the device of a
// Windows-form interface path by vendor id, product id and serial number
// (at exactly the path's place on the bus when the path names one),
// claims its fastboot interface and moves bytes over its bulk endpoints.
#pragma once

#include <memory>
#include <optional>

#include "fastboot/usb_driver.h"
#include "fastboot/usb_path.h"

struct libusb_config_descriptor;
struct libusb_device_handle;

namespace fastboot {

class LibusbDriver : public UsbDriver {
 public:
  LibusbDriver();
  ~LibusbDriver() override;

  // Fails with ERROR_FILE_NOT_FOUND when no attached device matches (with a
  // path's place: when the device there is not the one the path names) and
  // ERROR_ACCESS_DENIED (with a debug trace that names the device and the
  // udev rule) when the system refuses to open it.
  AdbHandle AdbCreateInterfaceByName(const wchar_t* path) override;
  AdbHandle AdbOpenDefaultBulkReadEndpoint(AdbHandle interface_handle,
                                           int access_mode,
                                           int sharing_mode) override;
  AdbHandle AdbOpenDefaultBulkWriteEndpoint(AdbHandle interface_handle,
                                            int access_mode,
                                            int sharing_mode) override;
  bool AdbGetInterfaceName(AdbHandle interface_handle, void* buffer,
                           unsigned long* chars, bool ansi) override;
  // The serial number the device reported when it was opened and its place
  // ("usb-<bus>-<ports>").
  bool DescribeInterface(AdbHandle interface_handle, OpenedDevice* opened) override;
  // A write of 64 KiB or more is queued behind the one before it: the call
  // returns once the previous write has gone out, with the whole length
  // counted, and its own failure is reported by the next write or read on
  // the device (a read reports a write's time-out as ERROR_GEN_FAILURE, so
  // that it does not pass for a quiet device). Smaller writes go out before
  // the call returns.
  bool AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                            uint32_t length, uint32_t* written,
                            uint32_t timeout_ms) override;
  bool AdbReadEndpointSync(AdbHandle endpoint, void* buffer, uint32_t length,
                           uint32_t* read, uint32_t timeout_ms) override;
  bool AdbCloseHandle(AdbHandle handle) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A libusb result (LIBUSB_ERROR_*) as the system error code the transport
// expects: a time-out is ERROR_SEM_TIMEOUT, a vanished device
// ERROR_INVALID_HANDLE, and so on.
uint32_t SystemErrorFromLibusb(int libusb_error);

// The fastboot interface of a configuration and its bulk endpoints.
struct FastbootInterface {
  int number = -1;
  int alt_setting = 0;
  unsigned char in_endpoint = 0;   // device to host
  unsigned char out_endpoint = 0;  // host to device
};

// The first interface with the fastboot class, subclass and protocol and
// with a bulk IN and a bulk OUT endpoint; with `wanted_number` >= 0 only
// that interface number counts. nullopt when there is none.
std::optional<FastbootInterface> FindFastbootInterface(
    const libusb_config_descriptor& config, int wanted_number);

// Reads string descriptor `index` (a serial number) in the device's first
// language as UTF-8 (see Utf8FromUtf16Le): the byte count, or a libusb
// error (< 0). The station reads serials with it too, so that both see the
// same text for a terminal.
int ReadUsbSerial(libusb_device_handle* handle, uint8_t index, std::string* serial);

// Whether a device with these ids and serial number is the one `path`
// names. A composite path ("&mi_XX") names the interface, not the serial,
// so only the ids count there. The place of a path is for the caller.
bool DeviceMatchesPath(uint16_t vid, uint16_t pid, std::string_view serial,
                       const UsbInterfacePath& path);

}  // namespace fastboot
