// Interface path parsing, the device directory and the libusb backend's
// pure parts: device matching, interface selection and error mapping.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fastboot/libusb_driver.h"
#include "fastboot/usb_path.h"

namespace fastboot {
namespace {

// Checks which spellings of the Windows form are accepted and what each yields. Refused rows give
// just the path and false, because the loop stops before it compares their other fields.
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
    // An ASSERT, since the lines below dereference the result: a wrongly refused path must end the
    // test here and not read an empty optional.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->vid, c.vid);
    EXPECT_EQ(parsed->pid, c.pid);
    EXPECT_EQ(parsed->interface_number, c.mi);
    EXPECT_EQ(parsed->instance, c.instance);
  }
  // The ids come out in lower case whatever the path used, while the serial keeps its own case,
  // because it is part of a file name.
  EXPECT_EQ(DeviceSocketName(*ParseUsbInterfacePath("USB#VID_18D1&PID_4EE0#Ab1")),
            "18d1_4ee0_Ab1");
}

// Every serial a terminal may report stands whole in a path: the escaped
// instance holds nothing that splits a worker's command line (','), a path
// ('#', '&'), an INI line ('=') or a file name ('/', '\\'), and decodes to
// the very bytes.
TEST(UsbPathTest, SerialsRoundTripThroughTheInstance) {
  // Holds bytes 1 to 255. NUL is left out here and has its own row in the table, where an explicit
  // length keeps it inside the string.
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  struct Case {
    std::string serial;
    std::string instance;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      {"0123456789ABCDEF", "0123456789ABCDEF"},  // plain serials read as before
      {"USB0001", "USB0001"},
      {"a-b_c.d", "a-b_c.d"},
      {"VICTIM,0,1,9", "VICTIM%2C0%2C1%2C9"},
      {"A#B", "A%23B"},
      {"TERM=X", "TERM%3DX"},
      {"me@host", "me%40host"},
      {"with blank", "with%20blank"},
      {"100%", "100%25"},
      {"a&mi_01", "a%26mi_01"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"tab\tnl\ncr\r", "tab%09nl%0Acr%0D"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xff\xfe invalid", "%FF%FE%20invalid"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},  // UTF-8 stays bytes
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {std::string(255, 'S'), std::string(255, 'S')},
      {std::string(255, ','), ""},
      {every_byte, ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes because some rows are 255 bytes long and would flood the failure message.
    SCOPED_TRACE(c.serial.substr(0, 40));
    const std::string instance = EscapeInstance(c.serial);
    // Rows without an expected text still go through the checks below, which hold for any serial.
    if (!c.instance.empty()) {
      EXPECT_EQ(instance, c.instance);
    }
    // The explicit length keeps the NUL in the searched set; as a plain literal the set would end
    // before it.
    EXPECT_EQ(instance.find_first_of(std::string(",#&=@/\\ \0", 10)), std::string::npos);
    // Taken as unsigned so that bytes above 0x7f count as large numbers; as signed char they would
    // be negative and fail the other half of the condition.
    for (unsigned char b : instance) EXPECT_TRUE(b > 0x20 && b < 0x7f) << int(b);
    // The optional equals the serial only if decoding succeeded, so this one line checks both
    // success and content.
    EXPECT_EQ(UnescapeInstance(instance), c.serial);
    // Through a whole path, with and without a place.
    for (const auto& location : {std::optional<UsbLocation>(),
                                 std::optional<UsbLocation>(UsbLocation{3, {1, 4}})}) {
      // With a place the instance is followed by "#loc_3-1.4", without one by the class guid, so
      // both ways of ending the instance are covered.
      const std::string path = UsbInterfacePathFor(0x18d1, 0x4ee0, c.serial, location);
      EXPECT_EQ(path.find(','), std::string::npos) << path;
      const auto parsed = ParseUsbInterfacePath(path);
      ASSERT_TRUE(parsed) << path;
      EXPECT_EQ(parsed->instance, instance);
      EXPECT_EQ(parsed->Serial(), c.serial);
      // Compares the optionals themselves: a path written without a place must also read back
      // without one.
      EXPECT_EQ(parsed->location, location);
    }
  }
  // Escapes in either case; a '%' that starts none is refused.
  EXPECT_EQ(UnescapeInstance("a%2cb%2Cc"), "a,b,c");
  // Each entry breaks the escape rule differently: nothing after the '%', one digit, letters that
  // are not hex, and a '%' directly after another. In "50%off" the 'o' is the byte that is not
  // hex.
  for (const char* bad : {"%", "a%2", "a%zz", "%%41", "50%off"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnescapeInstance(bad));
    EXPECT_FALSE(ParseUsbInterfacePath(std::string("usb#vid_18d1&pid_4ee0#") + bad + "#{g}"));
  }
  // A path built by hand keeps a stray '%' as it is when asked for its serial.
  EXPECT_EQ((UsbInterfacePath{0x18d1, 0x4ee0, -1, "50%off"}.Serial()), "50%off");
}

// Covers the limits of a place: bus and ports from 1 to 255, one to seven ports, and nothing
// before, between or after them that is not part of the form.
TEST(UsbPathTest, PlacesOnTheBus) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t bus = 0;
    std::vector<uint8_t> ports = {};
  };
  const Case cases[] = {
      {"3-2", true, 3, {2}},
      {"1-1.4.2", true, 1, {1, 4, 2}},
      {"255-1.2.3.4.5.6.7", true, 255, {1, 2, 3, 4, 5, 6, 7}},
      {"1-1.2.3.4.5.6.7.1", false},  // deeper than USB goes
      {"3", false},
      {"3-", false},
      {"-2", false},
      {"3-2.", false},
      {"3-.2", false},
      {"0-1", false},
      {"3-0", false},
      {"03-1", false},
      {"256-1", false},
      {"3-256", false},
      {"3-2x", false},
      {"3-+2", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseUsbLocation(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->bus, c.bus);
    EXPECT_EQ(parsed->ports, c.ports);
    // Writing the place back must give the same text. That holds because leading zeros are
    // refused, which leaves a single spelling for each place.
    EXPECT_EQ(UsbLocationText(*parsed), c.text);
  }
}

// Shows that a place counts just directly after the instance. The row with the guid in between is
// still accepted, but yields no location, while a damaged "loc_" field in the right position makes
// the whole path fail.
TEST(UsbPathTest, PathsThatNameAPlace) {
  struct Case {
    const char* path;
    bool ok;
    const char* instance = "";
    const char* location = "";  // empty: none
    int mi = -1;
  };
  const Case cases[] = {
      {"\\\\?\\usb#vid_18d1&pid_4ee0#SAME0001#loc_3-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       true, "SAME0001", "3-1"},
      {"usb#vid_18d1&pid_4ee0#SAME0001#LOC_3-1.2", true, "SAME0001", "3-1.2"},
      {"usb#vid_18d1&pid_4ee0&mi_01#6&2b4f0c1&0&0001#loc_2-5#{g}", true, "6&2b4f0c1&0&0001",
       "2-5", 1},
      {"usb#vid_18d1&pid_4ee0#S%2C1#loc_3-2#{g}", true, "S%2C1", "3-2"},
      {"usb#vid_18d1&pid_4ee0#S1#{guid}#loc_3-2", true, "S1"},  // after the class: not a place
      {"usb#vid_18d1&pid_4ee0#S1#loc_#{g}", false},
      {"usb#vid_18d1&pid_4ee0#S1#loc_3#{g}", false},
      {"usb#vid_18d1&pid_4ee0#S1#loc_3-0#{g}", false},
      {"usb#vid_18d1&pid_4ee0#S1#loc_3-1,0,1,9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parsed = ParseUsbInterfacePath(c.path);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->instance, c.instance);
    EXPECT_EQ(parsed->interface_number, c.mi);
    // A missing place is compared as the empty text, which UsbLocationText cannot return because
    // it writes at least the bus number and a dash.
    EXPECT_EQ(parsed->location ? UsbLocationText(*parsed->location) : "", c.location);
  }
  // The writer's exact output is fixed here, with a place and without one, so a change in field
  // order or in the case of the hex digits shows up.
  EXPECT_EQ(UsbInterfacePathFor(0x18d1, 0x4ee0, "SAME0001", UsbLocation{3, {2}}),
            "\\\\?\\usb#vid_18d1&pid_4ee0#SAME0001#loc_3-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(UsbInterfacePathFor(0x2b4c, 0x1001, "LISTED1"),
            "\\\\?\\usb#vid_2b4c&pid_1001#LISTED1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

// A simulated terminal registers under its serial as it is: the socket name
// is made of the decoded serial, which must be a name a folder takes.
TEST(UsbPathTest, SocketNamesOfEscapedSerials) {
  // Takes the serial through the whole chain: escaped into a path, parsed, then decoded for the
  // socket name. The result is dereferenced unchecked, which is fine for the serials below since
  // their paths parse.
  const auto name = [](const std::string& serial) {
    return DeviceSocketName(*ParseUsbInterfacePath(UsbInterfacePathFor(0x18d1, 0x4ee0, serial)));
  };
  EXPECT_EQ(name("VICTIM,0,1,9"), "18d1_4ee0_VICTIM,0,1,9");
  EXPECT_EQ(name("TERM=X"), "18d1_4ee0_TERM=X");
  EXPECT_EQ(name("a b\x01\xff"), "18d1_4ee0_a b\x01\xff");
  // The station reads the names back as they were made.
  for (const std::string serial : {"T1", "TERM=X, #@\x01\xff", "a.b"}) {
    // The name is split by position, not by searching for '_', so separators, blanks and other odd
    // bytes in the serial do no harm.
    const auto read = ParseDeviceSocketName(DeviceSocketName(0x2b4c, 0xbeef, serial));
    ASSERT_TRUE(read) << serial;
    EXPECT_EQ(0x2b4c, read->vid);
    EXPECT_EQ(0xbeef, read->pid);
    EXPECT_EQ(serial, read->serial);
  }
  // Names that share the folder but must not be taken for terminals. "18d1_4ee0_" is exactly the
  // ten-byte prefix with no serial behind it, and "18d1_4eg0_T1" has a letter that is not hex.
  for (const char* other : {".18d1_4ee0_T1", "18D1_4ee0_T1", "18d1_4ee0_", "18d1-4ee0-T1",
                            "18d1_4ee0_.hidden", "x", "18d1_4eg0_T1"}) {
    EXPECT_FALSE(ParseDeviceSocketName(other)) << other;
  }
  // 245 bytes of serial and the ten of the prefix make 255, the longest entry that fits; one more
  // must fail.
  EXPECT_TRUE(SerialCanNameSocket(std::string(245, 'x')));  // NAME_MAX with "vvvv_pppp_"
  EXPECT_FALSE(SerialCanNameSocket(std::string(246, 'x')));
  EXPECT_FALSE(SerialCanNameSocket("a/b"));
  EXPECT_FALSE(SerialCanNameSocket(std::string("a\0b", 3)));
  EXPECT_FALSE(SerialCanNameSocket(""));
  EXPECT_TRUE(SerialCanNameSocket(".."));  // "18d1_4ee0_.." is a plain name
}

TEST(UsbPathTest, StringDescriptorsAsUtf8) {
  const auto utf8 = [](std::vector<uint16_t> units) {
    std::vector<uint8_t> bytes;
    // Splits each unit low byte first, the order Utf8FromUtf16Le reads: 0x20ac becomes AC 20.
    for (uint16_t u : units) bytes.insert(bytes.end(), {uint8_t(u & 0xff), uint8_t(u >> 8)});
    return Utf8FromUtf16Le(bytes.data(), bytes.size());
  };
  EXPECT_EQ(utf8({'A', 'B', '1'}), "AB1");
  EXPECT_EQ(utf8({0x00e9, 't', 0x00ff}), "\xc3\xa9t\xc3\xbf");
  // A three-byte case: the top four bits give E2, the middle six 82 and the low six AC.
  EXPECT_EQ(utf8({0x20ac}), "\xe2\x82\xac");
  EXPECT_EQ(utf8({0xd83d, 0xde00}), "\xf0\x9f\x98\x80");  // a surrogate pair
  // The 'x' after the lone surrogate must survive, which shows that a failed pairing does not
  // swallow the following unit.
  EXPECT_EQ(utf8({0xd83d, 'x'}), "\xef\xbf\xbdx");        // unpaired: U+FFFD
  EXPECT_EQ(utf8({0xde00}), "\xef\xbf\xbd");
  // The expected value is built with a length because a NUL unit has to come through as a byte and
  // not end the text.
  EXPECT_EQ(utf8({0x0001, 0x0000}), std::string("\x01\0", 2));
  // Three bytes hold one whole unit and half of another; the half must be dropped, not read past
  // the end of the array.
  const uint8_t odd[] = {'A', 0, 'B'};
  EXPECT_EQ(Utf8FromUtf16Le(odd, sizeof odd), "A");
}

// Rows without a port expect 5554, which fixes the value of kDefaultTcpPort as seen from outside.
// The refused rows include an empty host, an empty port, ports 0 and 65536, and a bracket that is
// never closed.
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

// Checks that ids must be equal and serials equal without regard to case. The row with "ABC1234"
// guards against a prefix match, which would open the wrong device when one serial begins with
// another.
TEST(LibusbDriverTest, DeviceMatching) {
  const UsbInterfacePath plain{0x18d1, 0x4ee0, -1, "ABC123"};
  // With an interface number in the path, the instance here is not the device's serial, so the row
  // with "whatever" expects a match on the ids alone.
  const UsbInterfacePath composite{0x18d1, 0x4ee0, 1, "6&2b3c&0&0001"};
  EXPECT_TRUE(DeviceMatchesPath(0x18d1, 0x4ee0, "abc123", plain));  // any case
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee0, "ABC124", plain));
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee0, "ABC1234", plain));
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee1, "ABC123", plain));
  EXPECT_FALSE(DeviceMatchesPath(0x18d2, 0x4ee0, "ABC123", plain));
  EXPECT_TRUE(DeviceMatchesPath(0x18d1, 0x4ee0, "whatever", composite));
  // The serial a path names is compared decoded.
  const UsbInterfacePath escaped{0x18d1, 0x4ee0, -1, "VICTIM%2C0%2C1%2C9"};
  EXPECT_TRUE(DeviceMatchesPath(0x18d1, 0x4ee0, "VICTIM,0,1,9", escaped));
  EXPECT_FALSE(DeviceMatchesPath(0x18d1, 0x4ee0, "VICTIM", escaped));
}

// A configuration built the way libusb reports one.
struct ConfigBuilder {
  // Entry i belongs to alts[i]. The lists are kept here because libusb's structures hold bare
  // pointers and own nothing.
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
  std::vector<libusb_interface_descriptor> alts;
  std::vector<libusb_interface> interfaces;
  libusb_config_descriptor config{};

  // Stores copies and sets no pointers yet, because a later push_back may move the elements of
  // alts and endpoints.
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
  // Call this after the last Add: it links the structures by pointer, and another Add could leave
  // those pointers dangling. The returned reference and what it points to live inside the builder,
  // so the builder must outlive their use.
  const libusb_config_descriptor& Build() {
    interfaces.resize(alts.size());
    for (size_t i = 0; i < alts.size(); ++i) {
      alts[i].bNumEndpoints = static_cast<uint8_t>(endpoints[i].size());
      alts[i].endpoint = endpoints[i].data();
      // Each interface gets a single alternate setting, its own entry in alts, so two Add calls
      // with the same number would still make two interfaces.
      interfaces[i].altsetting = &alts[i];
      interfaces[i].num_altsetting = 1;
    }
    config.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
    config.interface = interfaces.data();
    return config;
  }
};

TEST(LibusbDriverTest, FindsTheFastbootInterfaceAndItsBulkEndpoints) {
  // The transfer type sits in the low two bits of bmAttributes, so the bare type is enough for a
  // bulk or interrupt endpoint.
  constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
  constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  ConfigBuilder b;
  b.Add(0, 0xFF, 0x42, 0x01, {{0x81, kBulk}, {0x01, kBulk}});    // adb
  // The interrupt endpoint stands first and is an IN endpoint too (0x80 is set in 0x82), so a
  // search by direction alone would pick the wrong one.
  b.Add(1, 0xFF, 0x42, 0x03, {{0x82, kInterrupt}, {0x83, kBulk}, {0x02, kBulk}});
  b.Add(2, 0xFF, 0x42, 0x03, {{0x84, kBulk}, {0x04, kBulk}});
  b.Add(3, 0xFF, 0x42, 0x03, {{0x85, kBulk}});                   // no OUT
  const libusb_config_descriptor& config = b.Build();

  // With -1 no interface is asked for. Interfaces 1 and 2 both qualify, so expecting 1 shows that
  // the first in the configuration wins, after the adb interface 0 has been passed over.
  auto first = FindFastbootInterface(config, -1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->in_endpoint, 0x83);
  EXPECT_EQ(first->out_endpoint, 0x02);

  // Asking for 2 must skip interface 1 although it would do, since the path named a particular
  // interface.
  auto wanted = FindFastbootInterface(config, 2);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->in_endpoint, 0x84);
  EXPECT_FALSE(FindFastbootInterface(config, 0));  // adb, not fastboot
  // The number alone is not enough: interface 3 has the right class and protocol but lacks an
  // endpoint to send through.
  EXPECT_FALSE(FindFastbootInterface(config, 3));
}

TEST(LibusbDriverTest, ResultsBecomeSystemErrorCodes) {
  // Several results may share one code, as PIPE, IO and OTHER all become ERROR_GEN_FAILURE, so the
  // mapping cannot be reversed. NO_DEVICE becomes ERROR_INVALID_HANDLE, the code also used for a
  // closed handle.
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
    // Names the libusb result in a failure message, where the two numbers alone would not show
    // which row failed.
    SCOPED_TRACE(libusb_error_name(result));
    EXPECT_EQ(SystemErrorFromLibusb(result), code);
  }
}

TEST(LibusbDriverTest, AbsentDeviceIsNotFound) {
  LibusbDriver driver;
  // Clears whatever an earlier test left on this thread; otherwise the check for a reason below
  // could pass without the driver setting one.
  SetLastError(0);
  EXPECT_EQ(driver.AdbCreateInterfaceByName(
                WidenPath("\\\\?\\usb#vid_ffff&pid_fffe#NO-SUCH-DEVICE#{g}").c_str()),
            nullptr);
  // No device, or no USB at all in a container: never a handle.
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  // Text that is no interface path has one fixed reason, whether or not the machine has USB, so
  // the exact code can be checked here.
  EXPECT_EQ(driver.AdbCreateInterfaceByName(L"not a path"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  uint32_t count = 0;
  // A null endpoint has to be refused with a reason and not dereferenced, as the UsbDriver
  // interface demands of its implementations. This needs no device, so it runs anywhere.
  EXPECT_FALSE(driver.AdbWriteEndpointSync(nullptr, "x", 1, &count, 10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace fastboot
