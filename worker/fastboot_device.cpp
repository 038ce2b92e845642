// The worker's device seam over the fastboot client's device functions and
// process-wide values.
#include "worker/fastboot_device.h"

#include <cstdio>

#include "fastboot/client_state.h"
#include "fastboot/device_functions.h"
#include "fastboot/flash_image.h"
#include "fastboot/protocol.h"
#include "fastboot/usb_driver.h"
#include "fastboot/usb_transport.h"

namespace worker {
namespace {

// Passes the worker's device calls on to the process's fastboot client. The object keeps no state
// of its own: callers hold the handle from OpenUsb and hand it back to the calls that need it,
// while the driver, the error text and the released flag sit in fastboot::State(). That state is
// shared by the whole process, so ErrorText and DeviceReleased take no handle.
class FastbootDeviceApi : public DeviceApi {
 public:
  fastboot::UsbHandle* OpenUsb(const std::string& path) override {
    return WinFB_OpenUsb(path.c_str());
  }
  bool DescribeOpened(fastboot::UsbHandle* usb, std::string* serial,
                      std::string* location) override {
    fastboot::ClientState& state = fastboot::State();
    fastboot::OpenedDevice opened;
    // Both pointers are dereferenced by the call, so the null tests must come first. On false the
    // two output strings are left untouched.
    if (usb == nullptr || state.driver == nullptr ||
        !state.driver->DescribeInterface(usb->interface_handle, &opened)) {
      return false;
    }
    *serial = opened.serial;
    *location = opened.location;
    return true;
  }
  int GetBootVersion(fastboot::UsbHandle* usb, char* buffer) override {
    return WinFB_GetBootVersion(usb, buffer);
  }
  int GetVariousInfo(fastboot::UsbHandle* usb, char* buffer) override {
    return WinFB_GetVariousInfo(usb, buffer);
  }
  int FlashImage(fastboot::UsbHandle* usb, const std::string& partition, const std::string& path,
                 platform::WindowHandle window, int port, fastboot::ImageCheck* check) override {
    return fastboot::FlashImage(fastboot::State(), usb, partition.c_str(), path.c_str(), window,
                                port, check);
  }
  int SendCommand(const std::string& command, fastboot::UsbHandle* usb) override {
    return fastboot::SendCommand(fastboot::State(), command.c_str(), usb, 0, nullptr);
  }
  int Reboot(fastboot::UsbHandle* usb) override { return WinFB_Reboot(usb); }
  int CloseUsb(fastboot::UsbHandle* usb) override { return WinFB_CloseUsb(usb); }
  bool DeviceReleased() override { return fastboot::State().DeviceReleased != 0; }
  std::string ErrorText() override { return fastboot::State().FastbootErrorText; }
  // The "%s" format copies a percent sign in the text as is; text beyond kErrorTextSize - 1 bytes
  // is cut.
  void SetErrorText(const std::string& text) override {
    std::snprintf(fastboot::State().FastbootErrorText, fastboot::kErrorTextSize, "%s",
                  text.c_str());
  }
};

}  // namespace

// Built on the first call and shared by all callers, who must not delete it.
DeviceApi* FastbootDevice() {
  static FastbootDeviceApi device;
  return &device;
}

}  // namespace worker
