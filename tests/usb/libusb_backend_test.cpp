// The libusb backend and the client above it against the simulated
// terminal as an emulated USB device: the real Debian libusb, usbfs
// requests answered by the terminal's USB front in a umockdev testbed.
// Runs under umockdev's preload (see tests/usb/CMakeLists.txt).
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fastboot/client_state.h"
#include "fastboot/device_functions.h"
#include "fastboot/libusb_driver.h"
#include "fastboot/usb_path.h"
#include "platform/env.h"
#include "tools/devsim/link_model.h"
#include "tools/devsim/usb_front.h"

namespace {

namespace fs = std::filesystem;
using fastboot::ERROR_ACCESS_DENIED;
using fastboot::ERROR_FILE_NOT_FOUND;
using fastboot::ERROR_SUCCESS;

constexpr int kSkip = 77;  // CTest's SKIP_RETURN_CODE for this binary

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deterministic, poorly compressible bytes.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Keeps the debug trace in memory.
class TraceEnv : public platform::EnvWrapper {
 public:
  TraceEnv() : EnvWrapper(platform::Env::Default()) {}
  void OutputDebugString(const std::string& text) override { traces.push_back(text); }
  std::vector<std::string> traces;
};

// Waits (bounded) for a condition the terminal reaches at a defined point.
bool Eventually(const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls the condition
  }
  return true;
}

// Runs `body` with CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this
// thread's effective set (capabilities are per thread on Linux), so that
// root meets file permissions as a user does.
void WithoutFileOverride(const std::function<void()>& body) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  const bool changed = syscall(SYS_capget, &header, data) == 0 &&
                       (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
  __user_cap_data_struct saved[2] = {data[0], data[1]};
  if (changed) {
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(0, syscall(SYS_capset, &header, data));
  }
  body();
  if (changed) {
    ASSERT_EQ(0, syscall(SYS_capset, &header, saved));
  }
}

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hs_usb_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // An empty device folder: no loopback device may answer for the path.
    fs::create_directories(dir_ / "devices", ec_);
    fs::permissions(dir_ / "devices", fs::perms::owner_all, ec_);
    setenv("HOLLOWSTAVE_DEVICE_DIR", (dir_ / "devices").c_str(), 1);
  }
  void TearDown() override {
    // The host lets go of the device before the terminal goes away.
    handle_ = nullptr;
    fastboot::State().Reset();
    driver_.reset();
    terminal_.reset();
    fs::remove_all(dir_, ec_);
  }

  // Plugs in a terminal (its own bus address: libusb keeps what it saw of
  // earlier ones) and gives the client a libusb backend of its own, made
  // after the terminal is there.
  devsim::UsbTerminal& Plug(devsim::UsbFrontOptions usb = {},
                            std::vector<std::string> device_args = {}) {
    static int address = 10;
    usb.address = ++address;
    devsim::DeviceOptions options;
    options.serial = serial_ = "USB" + std::to_string(address);
    options.partitions_dir = (dir_ / "partitions").string();
    bool help = false;
    std::string error;
    EXPECT_TRUE(devsim::ParseCommandLine(options, device_args, &help, &error)) << error;
    terminal_ = std::make_unique<devsim::UsbTerminal>(options, usb);
    EXPECT_TRUE(terminal_->Start(devsim::SharedTestbed(), &error)) << error;
    driver_ = std::make_unique<fastboot::LibusbDriver>();
    fastboot::State().Reset(&env_, driver_.get());
    fastboot::State().console_out = stdout;
    return *terminal_;
  }

  WinFB_Handle Open() {
    handle_ = WinFB_OpenUsb(terminal_->InterfacePath().c_str());
    EXPECT_NE(handle_, nullptr) << "last error " << fastboot::GetLastError();
    return handle_;
  }

  std::string WriteImage(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::string Partition(const std::string& name) { return Bytes(dir_ / "partitions" / name); }

  // Flashes `bytes` into `partition`: the client's result and error text.
  std::pair<int, std::string> Flash(const std::string& partition, const std::string& bytes) {
    char error[WINFB_ERROR_TEXT_SIZE] = "";
    const std::string path = WriteImage(partition + ".img", bytes);
    const int result =
        WinFB_NewDownLoad(handle_, partition.c_str(), path.c_str(), nullptr, 0, error);
    return {result, error};
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const std::string& line : terminal_->TranscriptLines()) {
      commands.push_back(line.substr(0, line.find('\t')));
    }
    return commands;
  }

  fs::path dir_;
  std::error_code ec_;
  std::string serial_;
  TraceEnv env_;
  std::unique_ptr<devsim::UsbTerminal> terminal_;
  std::unique_ptr<fastboot::LibusbDriver> driver_;
  WinFB_Handle handle_ = nullptr;
};

// Two hosts with the node open at once, as a station reading the serial
// number while a worker looks for its terminal: each reaps only its own
// transfers. The first host's request waits, completed but not reaped,
// while the second one's goes through.
TEST_F(UsbTest, TwoHostsOnOneNodeReapOnlyTheirOwnTransfers) {
  Plug();
  const std::string node = terminal_->DeviceNode();
  const int address = std::atoi(node.substr(node.rfind('/') + 1).c_str());
  libusb_context* contexts[2] = {};
  libusb_device_handle* handles[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, libusb_init(&contexts[i]));
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(contexts[i], &list);
    for (ssize_t d = 0; d < n && handles[i] == nullptr; ++d) {
      if (libusb_get_device_address(list[d]) == address) libusb_open(list[d], &handles[i]);
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(nullptr, handles[i]) << node;
  }
  unsigned char first[LIBUSB_CONTROL_SETUP_SIZE + 255] = {};
  libusb_fill_control_setup(first, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                            (LIBUSB_DT_STRING << 8) | 3, 0x0409, 255);
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  int done = 0;
  libusb_fill_control_transfer(
      transfer, handles[0], first,
      [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }, &done, 10000);
  ASSERT_EQ(0, libusb_submit_transfer(transfer));

  unsigned char text[256] = {};
  EXPECT_EQ(static_cast<int>(serial_.size()),
            libusb_get_string_descriptor_ascii(handles[1], 3, text, sizeof text));
  EXPECT_EQ(serial_, reinterpret_cast<char*>(text));
  EXPECT_EQ(0, done) << "the second host took the first one's transfer";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    timeval tick{0, 100 * 1000};
    libusb_handle_events_timeout_completed(contexts[0], &tick, &done);
  }
  ASSERT_EQ(1, done);
  EXPECT_EQ(LIBUSB_TRANSFER_COMPLETED, transfer->status);
  ASSERT_EQ(static_cast<int>(2 + 2 * serial_.size()), transfer->actual_length);
  const unsigned char* descriptor = first + LIBUSB_CONTROL_SETUP_SIZE;
  EXPECT_EQ(LIBUSB_DT_STRING, descriptor[1]);
  EXPECT_EQ(serial_[0], static_cast<char>(descriptor[2]));
  libusb_free_transfer(transfer);
  for (int i = 0; i < 2; ++i) {
    libusb_close(handles[i]);
    libusb_exit(contexts[i]);
  }
}

TEST_F(UsbTest, InterfacePathsSelectTheTerminal) {
  struct Case {
    const char* name;
    bool composite;
    std::function<std::string(const std::string& path)> edit;
    uint32_t error;
  };
  const Case cases[] = {
      {.name = "its serial", .composite = false, .edit = [](auto p) { return p; },
       .error = ERROR_SUCCESS},
      {.name = "its serial in upper case", .composite = false,
       .edit = [](auto p) { return p.replace(p.find("USB"), 3, "usb"); }, .error = ERROR_SUCCESS},
      {.name = "another serial", .composite = false,
       .edit = [](auto p) { return p.replace(p.find("USB"), 3, "XYZ"); },
       .error = ERROR_FILE_NOT_FOUND},
      {.name = "another product id", .composite = false,
       .edit = [](auto p) { return p.replace(p.find("4ee0"), 4, "4ee1"); },
       .error = ERROR_FILE_NOT_FOUND},
      {.name = "composite, the fastboot interface", .composite = true,
       .edit = [](auto p) { return p; }, .error = ERROR_SUCCESS},
      {.name = "composite, an interface without fastboot", .composite = true,
       .edit = [](auto p) { return p.replace(p.find("mi_01"), 5, "mi_00"); },
       .error = ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::UsbFrontOptions usb;
    usb.composite = c.composite;
    Plug(usb);
    const std::string path = c.edit(terminal_->InterfacePath());
    fastboot::SetLastError(ERROR_SUCCESS);
    fastboot::AdbHandle handle =
        driver_->AdbCreateInterfaceByName(fastboot::WidenPath(path).c_str());
    EXPECT_EQ(c.error, fastboot::GetLastError());
    EXPECT_EQ(c.error == ERROR_SUCCESS, handle != nullptr);
    if (handle != nullptr) {
      char name[512];
      unsigned long chars = sizeof name;
      EXPECT_TRUE(driver_->AdbGetInterfaceName(handle, name, &chars, true));
      EXPECT_EQ(path, name);
      EXPECT_TRUE(driver_->AdbCloseHandle(handle));
    }
    TearDown();
    SetUp();
  }
}

TEST_F(UsbTest, IdentityQueriesAnswerFromTheTerminal) {
  Plug({}, {"--var", "version=M50*V1.0", "--var", "product=M50", "--var", "secure=no"});
  Open();
  char version[WINFB_BOOT_VERSION_SIZE] = "";
  char info[WINFB_VARIOUS_INFO_SIZE] = "";
  EXPECT_EQ(0, WinFB_GetBootVersion(handle_, version));
  EXPECT_EQ(0, WinFB_GetVariousInfo(handle_, info));
  EXPECT_STREQ("M50*V1.0", version);
  EXPECT_EQ("product:M50|serialno:" + serial_ + "|secure:no", std::string(info));
  EXPECT_EQ(0, WinFB_CloseUsb(handle_));
  EXPECT_GT(terminal_->Counters().control_urbs, 0u) << "the serial came from a string descriptor";
}

TEST_F(UsbTest, FlashesPlainAndSparseImagesByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> device_args;
    size_t size;
    const char* first_download;
  };
  const Case cases[] = {
      {.name = "plain", .device_args = {}, .size = 3 * 1048576 + 4321,
       .first_download = "download:003010e1"},
      // Over the download limit the client sends sparse pieces, which the
      // terminal expands into one partition.
      {.name = "sparse pieces", .device_args = {"--var", "max-download-size=0x100000"},
       .size = 3 * 1048576 + 4096, .first_download = "download:000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug({}, c.device_args);
    Open();
    const std::string image = Pattern(c.size, 7);
    EXPECT_EQ(std::pair(0, std::string()), Flash("boot", image));
    EXPECT_EQ(0, WinFB_Reboot(handle_));
    EXPECT_EQ(image, Partition("boot"));
    const std::vector<std::string> commands = Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(0u, commands[1].find(c.first_download)) << commands[1];
    EXPECT_EQ("reboot", commands.back());
    EXPECT_TRUE(Eventually([&] { return terminal_->Gone(); }))
        << "a rebooting terminal leaves the bus";
    EXPECT_EQ(0, WinFB_CloseUsb(handle_));
    TearDown();
    SetUp();
  }
}

TEST_F(UsbTest, SixteenKibTransfersWithoutScatterGather) {
  devsim::UsbFrontOptions usb;
  usb.scatter_gather = false;
  Plug(usb);
  Open();
  const std::string image = Pattern(2 * 1048576 + 100, 3);
  EXPECT_EQ(0, Flash("system", image).first);
  EXPECT_EQ(image, Partition("system"));
  EXPECT_EQ(16384u, terminal_->Counters().largest_urb);
  EXPECT_GE(terminal_->Counters().out_urbs, 2 * 64u);
  WinFB_CloseUsb(handle_);
}

// A terminal naming a hub carries its transfers on the hub's bus, shared
// with whatever else names it: here the test, which holds the bus for a
// while first. No transfer of the terminal completes before the bus is
// free, and the bus is busy at least until the terminal's last one ended.
TEST_F(UsbTest, ATerminalOnAHubWaitsForTheHubsBus) {
  const std::string devices = (dir_ / "devices").string();
  Plug({}, {"--hub", "line", "--link-rate", "1G", "--device-dir", devices});
  std::string error;
  auto bus = devsim::HubBus::Open(devices, "line", &error);
  ASSERT_NE(nullptr, bus) << error;
  const auto held =
      bus->Reserve(devsim::HubBus::Clock::now() + std::chrono::milliseconds(200), 0);
  Open();
  const std::string image = Pattern(1048576 + 100, 5);
  EXPECT_EQ(std::pair(0, std::string()), Flash("boot", image));
  EXPECT_EQ(image, Partition("boot"));
  const std::vector<devsim::LinkRecord> records = terminal_->LinkRecords();
  ASSERT_FALSE(records.empty());
  for (const devsim::LinkRecord& r : records) EXPECT_GE(r.completed, held);
  EXPECT_GE(bus->Reserve(devsim::HubBus::Clock::time_point{}, 0), records.back().completed);
  WinFB_CloseUsb(handle_);
}

TEST_F(UsbTest, AReadThatTimesOutIsCancelledAndRetried) {
  devsim::UsbFrontOptions usb;
  usb.answer_after_cancelled_reads = 1;
  Plug(usb, {"--var", "version=late"});
  Open();
  char version[WINFB_BOOT_VERSION_SIZE] = "";
  EXPECT_EQ(0, WinFB_GetBootVersion(handle_, version));
  EXPECT_STREQ("late", version);
  EXPECT_GE(terminal_->Counters().discarded, 1u);
  WinFB_CloseUsb(handle_);
}

TEST_F(UsbTest, FailAnswersReachTheCaller) {
  Plug({}, {"--fault", "fail flash:recovery value=partition locked", "--fault",
            "fail getvar:product value=nope"});
  Open();
  char info[WINFB_VARIOUS_INFO_SIZE] = "";
  EXPECT_EQ(0, WinFB_GetVariousInfo(handle_, info));
  EXPECT_EQ(0u, std::string(info).find("product:|serialno:"));
  EXPECT_EQ(std::pair(-1, std::string("remote: partition locked")),
            Flash("recovery", Pattern(5000, 1)));
  EXPECT_EQ(0, WinFB_GetHandle()) << "a refusal keeps the device";
  EXPECT_EQ(0, Flash("cache", Pattern(700, 2)).first);
  WinFB_CloseUsb(handle_);
}

TEST_F(UsbTest, UnpluggedDuringADownloadEndsInTheDeviceLostPath) {
  // The cable is pulled once the terminal took the command and two
  // transfers of data; the link is slow enough that the download is still
  // going then. Without scatter-gather the pull may land while libusb
  // submits a chunk's URBs, which it reports as an I/O error rather than
  // a vanished device: either way the client gives the device up.
  for (bool scatter_gather : {true, false}) {
    SCOPED_TRACE(scatter_gather ? "one URB per chunk" : "16 KiB URBs");
    devsim::UsbFrontOptions usb;
    usb.scatter_gather = scatter_gather;
    usb.timing = {.bytes_per_second = 20e6, .per_transfer = std::chrono::microseconds(125)};
    devsim::UsbTerminal& terminal = Plug(usb);
    Open();
    std::atomic<bool> pulled{false};
    std::thread cable([&] {
      if (Eventually([&] { return terminal.LinkRecords().size() >= 3; })) terminal.Unplug();
      pulled = true;
    });
    const auto [result, error] = Flash("system", Pattern(8 * 1048576, 5));
    cable.join();
    EXPECT_TRUE(pulled);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0u, error.find("data transfer failure")) << error;
    EXPECT_EQ(1, WinFB_GetHandle()) << "the lost device's handle was released";
    EXPECT_FALSE(fs::exists(dir_ / "partitions" / "system"));
    EXPECT_EQ(nullptr, WinFB_OpenUsb(terminal.InterfacePath().c_str()));
    EXPECT_EQ(fastboot::ERROR_FILE_NOT_FOUND, fastboot::GetLastError());
    TearDown();
    SetUp();
  }
}

TEST_F(UsbTest, ATerminalThatDropsTheLinkInsteadOfItsStatus) {
  Plug({}, {"--fault", "drop download:* at=final"});
  Open();
  EXPECT_EQ(-1, Flash("boot", Pattern(100000, 9)).first);
  EXPECT_EQ(1, WinFB_GetHandle());
  EXPECT_TRUE(terminal_->Gone());
}

TEST_F(UsbTest, APermissionRefusalNamesTheUdevRule) {
  devsim::UsbFrontOptions usb;
  usb.owner_only = true;
  Plug(usb);
  fastboot::AdbHandle handle = nullptr;
  WithoutFileOverride([&] {
    handle = driver_->AdbCreateInterfaceByName(
        fastboot::WidenPath(terminal_->InterfacePath()).c_str());
  });
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(ERROR_ACCESS_DENIED, fastboot::GetLastError());
  // The refusal, then the search's end (terminals of earlier tests may
  // add lines of their own between them).
  ASSERT_LE(2u, env_.traces.size());
  EXPECT_NE(std::string::npos,
            env_.traces[0].find("permission denied opening USB device 18d1:4ee0"));
  EXPECT_NE(std::string::npos, env_.traces[0].find("51-hollowstave-fastboot.rules"));
  EXPECT_NE(std::string::npos, env_.traces.back().find("cannot open \\\\?\\usb#vid_18d1&pid_4ee0#"))
      << env_.traces.back();
}

// Two terminals that report one serial: a path that names a place opens
// the terminal there and says which it reached; a place that holds another
// terminal, or nothing, is not opened, and the trace says what is there.
TEST_F(UsbTest, APathWithAPlaceOpensTheTerminalThereOnly) {
  std::vector<std::unique_ptr<devsim::UsbTerminal>> terminals;
  for (const auto& [port, serial] : {std::pair<int, const char*>{101, "TWIN0001"},
                                     {102, "TWIN0001"},
                                     {103, "OTHER001"}}) {
    devsim::DeviceOptions options;
    options.serial = serial;
    options.discard = true;
    devsim::UsbFrontOptions usb;
    usb.address = usb.port = port;
    terminals.push_back(std::make_unique<devsim::UsbTerminal>(options, usb));
    std::string error;
    ASSERT_TRUE(terminals.back()->Start(devsim::SharedTestbed(), &error)) << error;
  }
  driver_ = std::make_unique<fastboot::LibusbDriver>();
  fastboot::State().Reset(&env_, driver_.get());
  struct Case {
    uint8_t port;
    uint32_t error;
    const char* trace;  // the end of the last trace, for a refusal
  };
  const Case cases[] = {
      {102, ERROR_SUCCESS, ""},
      {101, ERROR_SUCCESS, ""},
      {103, ERROR_FILE_NOT_FOUND, "at 3-103: there is the terminal with serial 'OTHER001'"},
      {104, ERROR_FILE_NOT_FOUND, "at 3-104: no device there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string path =
        fastboot::UsbInterfacePathFor(0x18d1, 0x4ee0, "TWIN0001", fastboot::UsbLocation{3, {c.port}});
    fastboot::SetLastError(ERROR_SUCCESS);
    fastboot::AdbHandle handle = driver_->AdbCreateInterfaceByName(fastboot::WidenPath(path).c_str());
    EXPECT_EQ(c.error, fastboot::GetLastError());
    if (handle == nullptr) {
      ASSERT_FALSE(env_.traces.empty());
      EXPECT_NE(std::string::npos, env_.traces.back().find(c.trace)) << env_.traces.back();
      continue;
    }
    fastboot::OpenedDevice opened;
    EXPECT_TRUE(driver_->DescribeInterface(handle, &opened));
    EXPECT_EQ("TWIN0001", opened.serial);
    EXPECT_EQ("usb-3-" + std::to_string(c.port), opened.location);
    EXPECT_TRUE(driver_->AdbCloseHandle(handle));
  }
  driver_.reset();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The testbed must exist before the first libusb call of the process.
  if (devsim::SharedTestbed() == nullptr) {
    std::fprintf(stderr, "umockdev's preload is not active: run under umockdev-wrapper\n");
    return kSkip;
  }
  return RUN_ALL_TESTS();
}

// umockdev aborts the emulation when a listener's uevent socket vanishes
// between its glob and its connect; the emulation's processes report that
// as the closed listener it is, and nothing else changes.
TEST(UeventDelivery, AVanishedListenerReadsAsAClosedOne) {
  struct Case {
    int type;
    const char* name;
    int error;
  } const cases[] = {
      {SOCK_RAW, "event7", ECONNREFUSED},
      {SOCK_RAW, "events", ENOENT},
      {SOCK_STREAM, "event7", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/nonexistent-hs-testbed/" + std::string(c.name);
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    errno = 0;
    EXPECT_EQ(-1, connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)));
    EXPECT_EQ(c.error, errno);
    close(fd);
  }
}
