// The device calls of a run, as one seam: the fastboot client in a real
// worker, a scripted fake in the worker's unit tests.
#pragma once

#include <string>

#include "platform/env.h"

namespace fastboot {
struct UsbHandle;
class ImageCheck;
}  // namespace fastboot

namespace worker {

class DeviceApi {
 public:
  virtual ~DeviceApi() = default;

  // Opens the device at the interface path; null on failure.
  virtual fastboot::UsbHandle* OpenUsb(const std::string& path) = 0;
  // Which terminal an open handle reaches, as the driver saw it: the serial
  // number the terminal reported (or that named a simulated one) and its
  // place on the bus ("usb-<bus>-<ports>", empty for none). False when the
  // driver cannot tell (a network device).
  virtual bool DescribeOpened(fastboot::UsbHandle* /*usb*/, std::string* /*serial*/,
                              std::string* /*location*/) {
    return false;
  }
  // Reads the boot version (at least 61 bytes) and the identity text (at
  // least 207 bytes) into cleared buffers; -1 for a null handle, else 0.
  virtual int GetBootVersion(fastboot::UsbHandle* usb, char* buffer) = 0;
  virtual int GetVariousInfo(fastboot::UsbHandle* usb, char* buffer) = 0;
  // Flashes one image file into one partition, its bytes seen by `check`
  // on their way; 0, or the failure's result with its text in ErrorText().
  virtual int FlashImage(fastboot::UsbHandle* usb, const std::string& partition,
                         const std::string& path, platform::WindowHandle window, int port,
                         fastboot::ImageCheck* check) = 0;
  // One fastboot command without data or answer text; 0 or -1.
  virtual int SendCommand(const std::string& command, fastboot::UsbHandle* usb) = 0;
  // "reboot": 0, or -1 for a null handle or a failed command.
  virtual int Reboot(fastboot::UsbHandle* usb) = 0;
  // Closes and frees the handle; always 0.
  virtual int CloseUsb(fastboot::UsbHandle* usb) = 0;
  // True once the client has released a device in this process.
  virtual bool DeviceReleased() = 0;
  // The text of the latest fastboot failure, and a way for the worker to
  // put its own failure there.
  virtual std::string ErrorText() = 0;
  virtual void SetErrorText(const std::string& text) = 0;
};

}  // namespace worker
