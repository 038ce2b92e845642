// Interface path parsing, the device directory and the libusb backend's
// pure parts: device matching, interface selection and error mapping.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cstdlib>

#include "fastboot/libusb_driver.h"
#include "fastboot/usb_path.h"

namespace fastboot {
namespace {

TEST(UsbPathTest, WindowsFormPaths) {
  struct Case {
    const char* path;
    bool ok;
    uint16_t vid = 0, pid = 0;
    int mi = -1;
    const char* instance = "";
  };
  const Case cases[] = {
      {"\\\\?\\usb#vid_18d1&pid_4ee0#0123ABC#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       true, 0x18d1, 0x4ee0, -1, "0123ABC"},
      {"\\\\?\\USB#VID_18D1&PID_4EE0#serial", true, 0x18d1, 0x4ee0, -1, "serial"},
      {"usb#vid_0bb4&pid_0c01#S1#{guid}", true, 0x0bb4, 0x0c01, -1, "S1"},
      {"\\\\.\\usb#vid_18d1&pid_d00d&mi_01#6&2b3c&0&0001#{guid}", true, 0x18d1,
       0xd00d, 1, "6&2b3c&0&0001"},
      {"\\\\?\\usb#vid_18d1&pid_4ee0#", false},      // no instance
      {"\\\\?\\usb#vid_18d1&pid_4ee#abc", false},    // three pid digits
      {"\\\\?\\usb#vid_18g1&pid_4ee0#abc", false},   // not hex
      {"\\\\?\\usb#vid_18d1&pid_4ee0#..#{g}", false},  // leaves the folder
      {"\\\\?\\usb#vid_18d1&pid_4ee0#a/b#{g}", false},
      {"\\\\?\\usb#vid_18d1&pid_4ee0#a\\b", false},
      {"\\\\?\\hid#vid_18d1&pid_4ee0#abc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parsed = ParseUsbInterfacePath(c.path);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->vid, c.vid);
    EXPECT_EQ(parsed->pid, c.pid);
    EXPECT_EQ(parsed->interface_number, c.mi);
    EXPECT_EQ(parsed->instance, c.instance);
  }
  EXPECT_EQ(DeviceSocketName(*ParseUsbInterfacePath("USB#VID_18D1&PID_4EE0#Ab1")),
            "18d1_4ee0_Ab1");
}

TEST(UsbPathTest, TcpPaths) {
  struct Case {
    const char* path;
    bool ok;
    const char* host = "";
    uint16_t port = 0;
  };
  const Case cases[] = {
      {"tcp:192.168.1.20:5555", true, "192.168.1.20", 5555},
      {"TCP:terminal.local", true, "terminal.local", 5554},
      {"tcp:[::1]:7000", true, "::1", 7000},
      {"tcp:[fe80::1]", true, "fe80::1", 5554},
      {"tcp:", false},
      {"tcp:host:", false},
      {"tcp:host:0", false},
      {"tcp:host:65536", false},
      {"tcp:host:12ab", false},
      {"tcp::5554", false},
      {"tcp:[::1", false},
      {"udp:host:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parsed = ParseTcpPath(c.path);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(LibusbDriverTest, DeviceMatching) {
  const UsbInterfacePath plain{0x18d1, 0x4ee0, -1, "ABC123"};
  const UsbInterfacePath composite{0x18d1, 0x4ee0, 1, "6&2b3c&0&0001"};
  EXPECT_TRUE(DeviceMatchesPath(0x18d1, 0x4ee0, "abc123", plain));  // any case
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee0, "ABC124", plain));
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee0, "ABC1234", plain));
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee1, "ABC123", plain));
  EXPECT_FALSE(DeviceMatchesPath(0x18d2, 0x4ee0, "ABC123", plain));
  EXPECT_TRUE(DeviceMatchesPath(0x18d1, 0x4ee0, "whatever", composite));
}

// A configuration built the way libusb reports one.
struct ConfigBuilder {
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
  std::vector<libusb_interface_descriptor> alts;
  std::vector<libusb_interface> interfaces;
  libusb_config_descriptor config{};

  void Add(uint8_t number, uint8_t cls, uint8_t sub, uint8_t proto,
           std::vector<std::pair<uint8_t, uint8_t>> eps) {  // address, attributes
    std::vector<libusb_endpoint_descriptor> list;
    for (auto [address, attributes] : eps) {
      libusb_endpoint_descriptor e{};
      e.bEndpointAddress = address;
      e.bmAttributes = attributes;
      list.push_back(e);
    }
    endpoints.push_back(list);
    libusb_interface_descriptor alt{};
    alt.bInterfaceNumber = number;
    alt.bInterfaceClass = cls;
    alt.bInterfaceSubClass = sub;
    alt.bInterfaceProtocol = proto;
    alts.push_back(alt);
  }
  const libusb_config_descriptor& Build() {
    interfaces.resize(alts.size());
    for (size_t i = 0; i < alts.size(); ++i) {
      alts[i].bNumEndpoints = static_cast<uint8_t>(endpoints[i].size());
      alts[i].endpoint = endpoints[i].data();
      interfaces[i].altsetting = &alts[i];
      interfaces[i].num_altsetting = 1;
    }
    config.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
    config.interface = interfaces.data();
    return config;
  }
};

TEST(LibusbDriverTest, FindsTheFastbootInterfaceAndItsBulkEndpoints) {
  constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
  constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  ConfigBuilder b;
  b.Add(0, 0xFF, 0x42, 0x01, {{0x81, kBulk}, {0x01, kBulk}});    // adb
  b.Add(1, 0xFF, 0x42, 0x03, {{0x82, kInterrupt}, {0x83, kBulk}, {0x02, kBulk}});
  b.Add(2, 0xFF, 0x42, 0x03, {{0x84, kBulk}, {0x04, kBulk}});
  b.Add(3, 0xFF, 0x42, 0x03, {{0x85, kBulk}});                   // no OUT
  const libusb_config_descriptor& config = b.Build();

  auto first = FindFastbootInterface(config, -1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->in_endpoint, 0x83);
  EXPECT_EQ(first->out_endpoint, 0x02);

  auto wanted = FindFastbootInterface(config, 2);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->in_endpoint, 0x84);
  EXPECT_FALSE(FindFastbootInterface(config, 0));  // adb, not fastboot
  EXPECT_FALSE(FindFastbootInterface(config, 3));
}

TEST(LibusbDriverTest, ResultsBecomeSystemErrorCodes) {
  const std::pair<int, uint32_t> cases[] = {
      {LIBUSB_SUCCESS, ERROR_SUCCESS},
      {LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
      {LIBUSB_ERROR_NO_DEVICE, ERROR_INVALID_HANDLE},
      {LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED},
      {LIBUSB_ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {LIBUSB_ERROR_BUSY, ERROR_BUSY},
      {LIBUSB_ERROR_NO_MEM, ERROR_OUTOFMEMORY},
      {LIBUSB_ERROR_OVERFLOW, ERROR_MORE_DATA},
      {LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE},
      {LIBUSB_ERROR_IO, ERROR_GEN_FAILURE},
      {LIBUSB_ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED},
      {LIBUSB_ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {LIBUSB_ERROR_INVALID_PARAM, ERROR_INVALID_PARAMETER},
      {LIBUSB_ERROR_OTHER, ERROR_GEN_FAILURE},
  };
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(libusb_error_name(result));
    EXPECT_EQ(SystemErrorFromLibusb(result), code);
  }
}

TEST(LibusbDriverTest, AbsentDeviceIsNotFound) {
  LibusbDriver driver;
  SetLastError(0);
  EXPECT_EQ(driver.AdbCreateInterfaceByName(
                WidenPath("\\\\?\\usb#vid_ffff&pid_fffe#NO-SUCH-DEVICE#{g}").c_str()),
            nullptr);
  // No device, or no USB at all in a container: never a handle.
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(driver.AdbCreateInterfaceByName(L"not a path"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  uint32_t count = 0;
  EXPECT_FALSE(driver.AdbWriteEndpointSync(nullptr, "x", 1, &count, 10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace fastboot
