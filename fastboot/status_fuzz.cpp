// Fuzzes what a device or a station hands the client: status packet
// sequences read by the command sender (over the scripted driver), and the
// interface path and DATA size parsers.
//   input: [accepted size selector] then packets as [length][bytes];
//   a length of 255 stands for a read that timed out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fastboot/client_state.h"
#include "fastboot/fake_usb_driver.h"
#include "fastboot/protocol.h"
#include "fastboot/usb_path.h"
#include "fastboot/usb_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  const std::string text(reinterpret_cast<const char*>(data), size);
  fastboot::ParseUsbInterfacePath(text);
  fastboot::ParseTcpPath(text);
  fastboot::ParseDataSize(text.c_str());
  if (size == 0) return 0;

  fastboot::testing::FakeUsbDriver driver;
  const uint32_t accepted = static_cast<uint32_t>(data[0]) * 0x1000;
  for (size_t at = 1; at < size;) {
    const size_t length = data[at++];
    if (length == 255) {
      driver.ReadError(fastboot::ERROR_SEM_TIMEOUT);
      continue;
    }
    const size_t taken = std::min(length, size - at);
    driver.Packet(std::string(reinterpret_cast<const char*>(data + at), taken));
    at += taken;
  }

  fastboot::ClientState& state = fastboot::State();
  state.Reset(nullptr, &driver);
  state.console_out = sink;
  state.console_err = sink;
  fastboot::UsbHandle* handle = fastboot::OpenUsbByName(fastboot::State(), L"fuzz");
  char response[fastboot::kResponseSize];
  fastboot::SendCommand(fastboot::State(), "download:00001000", handle, accepted, response);
  if (state.DeviceReleased == 0) fastboot::CloseUsbHandle(fastboot::State(), handle);
  state.Reset();
  state.console_out = sink;
  state.console_err = sink;
  return 0;
}
