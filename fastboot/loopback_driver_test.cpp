// The loopback backend on real sockets, with a scripted peer in a thread
// speaking the framing: device directory selection, tcp: paths, the
// handshake check, read time-outs, a peer that leaves and oversized packets.
#include "fastboot/loopback_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "fastboot/client_fixture.h"
#include "fastboot/protocol.h"
#include "fastboot/usb_path.h"
#include "fastboot/usb_transport.h"
#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "platform/testing/scratch_dir.h"

namespace fastboot::testing {
namespace {

const char kPath[] = "\\\\?\\usb#vid_18d1&pid_4ee0#SIM0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

using platform::ReadAll;
using platform::SendAll;

void SendPacket(int fd, const std::string& payload) {
  uint8_t header[8];
  platform::PutBe64(header, payload.size());
  SendAll(fd, header, 8);
  SendAll(fd, payload.data(), payload.size());
}

std::string ReadPacket(int fd) {
  uint8_t header[8];
  if (!ReadAll(fd, header, 8)) return "<closed>";
  const uint64_t size = platform::GetBe64(header);
  std::string payload(size, '\0');
  ReadAll(fd, payload.data(), size);
  return payload;
}

// Lets the peer and the test take turns; gives up after a few seconds so
// that a failed assertion cannot leave the peer waiting for ever.
void WaitStep(const std::atomic<int>& step, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (step < wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One listening peer that serves a single connection with a script.
class Peer {
 public:
  using Script = std::function<void(int fd)>;

  void ListenUnix(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
  }
  uint16_t ListenTcp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  void Serve(Script script, std::string handshake = "FB01") {
    thread_ = std::thread([this, script, handshake] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char theirs[4];
      if (ReadAll(fd, theirs, 4)) {
        received_handshake_ = std::string(theirs, 4);
        SendAll(fd, handshake.data(), handshake.size());
        script(fd);
      }
      ::close(fd);
    });
  }
  std::string received_handshake() const { return received_handshake_; }
  // Waits for the script to end; the connection is closed afterwards.
  void Finish() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  ~Peer() { Finish(); }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::string received_handshake_;
};

class LoopbackTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    State().driver = DefaultUsbDriver();
    ASSERT_FALSE(dir_.empty());
    const char* saved = std::getenv("HOLLOWSTAVE_DEVICE_DIR");
    saved_dir_ = saved ? saved : "";
    had_dir_ = saved != nullptr;
    setenv("HOLLOWSTAVE_DEVICE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_dir_) {
      setenv("HOLLOWSTAVE_DEVICE_DIR", saved_dir_.c_str(), 1);
    } else {
      unsetenv("HOLLOWSTAVE_DEVICE_DIR");
    }
    ClientTest::TearDown();
  }
  // A peer registered in the device directory under kPath's name.
  void Register(Peer& peer) { peer.ListenUnix(dir_ + "/18d1_4ee0_SIM0001"); }
  UsbHandle* OpenPath(const std::string& path) {
    return OpenUsbByName(State(), WidenPath(path).c_str());
  }

  platform::testing::ScratchDir scratch_{"hs-fbtest"};
  const std::string dir_ = scratch_.path();
  std::string saved_dir_;
  bool had_dir_ = false;
};

TEST_F(LoopbackTest, RegisteredDeviceAnswersThroughTheWindowsFormPath) {
  Peer peer;
  Register(peer);
  std::string command;
  peer.Serve([&](int fd) {
    command = ReadPacket(fd);
    SendPacket(fd, "INFOhello");
    SendPacket(fd, "OKAYsim-product");
  });
  UsbHandle* handle = OpenPath(kPath);
  ASSERT_NE(handle, nullptr) << GetLastError();
  EXPECT_STREQ(handle->interface_name.get(), kPath);
  char response[kResponseSize];
  EXPECT_EQ(SendCommand(State(), "getvar:product", handle, 0, response), 0);
  EXPECT_STREQ(response, "sim-product");
  EXPECT_EQ(err_.Text(), "(bootloader) hello\n");
  CloseUsbHandle(State(), handle);
  peer.Finish();
  EXPECT_EQ(command, "getvar:product");
}

// A simulated terminal registers under its serial as it is: the path
// carries it escaped, and a name longer than a socket address holds (up to
// what a folder takes) is reached all the same. A path that names a place
// on the USB bus never selects a simulated terminal.
TEST_F(LoopbackTest, SerialsOfAnyBytesSelectTheirSocket) {
  for (const std::string& serial : {std::string("VICTIM,0,1,9"), std::string("a b#c=d@e\x01\xff"),
                                   std::string(245, 'L')}) {
    SCOPED_TRACE(serial.substr(0, 20));
    Peer peer;
    peer.ListenUnix(dir_ + "/.b");
    ASSERT_EQ(0, ::rename((dir_ + "/.b").c_str(), (dir_ + "/18d1_4ee0_" + serial).c_str()));
    peer.Serve([](int fd) {
      ReadPacket(fd);
      SendPacket(fd, "OKAY");
    });
    const std::string path = UsbInterfacePathFor(0x18d1, 0x4ee0, serial);
    const std::string placed = UsbInterfacePathFor(0x18d1, 0x4ee0, serial, UsbLocation{3, {1}});
    EXPECT_EQ(LoopbackDriver(dir_).RegisteredSocket(placed), "");
    EXPECT_EQ(OpenPath(placed), nullptr);
    UsbHandle* handle = OpenPath(path);
    ASSERT_NE(handle, nullptr) << GetLastError();
    OpenedDevice opened;
    ASSERT_TRUE(State().driver->DescribeInterface(handle->interface_handle, &opened));
    EXPECT_EQ(serial, opened.serial);
    EXPECT_EQ("", opened.location);
    EXPECT_EQ(SendCommand(State(), "getvar:x", handle, 0, nullptr), 0);
    CloseUsbHandle(State(), handle);
    peer.Finish();
    ::unlink((dir_ + "/18d1_4ee0_" + serial).c_str());
  }
  // Neither a name past what a folder takes nor one with '/' is looked for.
  EXPECT_EQ(LoopbackDriver(dir_).RegisteredSocket(
                UsbInterfacePathFor(0x18d1, 0x4ee0, std::string(246, 'L'))), "");
  EXPECT_EQ(LoopbackDriver(dir_).RegisteredSocket(UsbInterfacePathFor(0x18d1, 0x4ee0, "a/b")), "");
}

TEST_F(LoopbackTest, TcpPathReachesANetworkDevice) {
  Peer peer;
  const uint16_t port = peer.ListenTcp();
  std::string data;
  peer.Serve([&](int fd) {
    ReadPacket(fd);  // download:00000400
    SendPacket(fd, "DATA00000400");
    while (data.size() < 0x400) data += ReadPacket(fd);
    SendPacket(fd, "OKAY");
  });
  UsbHandle* handle = OpenPath("tcp:127.0.0.1:" + std::to_string(port));
  ASSERT_NE(handle, nullptr) << GetLastError();
  const std::string image(0x400, 'n');
  EXPECT_EQ(DownloadData(State(), handle, image.data(), 0x400), 0);
  CloseUsbHandle(State(), handle);
  EXPECT_EQ(peer.received_handshake(), "FB01");
}

TEST_F(LoopbackTest, HandshakeIsChecked) {
  struct Case {
    const char* handshake;
    bool opens;
  };
  const Case cases[] = {{"FB01", true}, {"FB02", true},  // the lower version
                        {"FB00", false}, {"XB01", false}, {"FBx1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handshake);
    std::filesystem::remove(dir_ + "/18d1_4ee0_SIM0001");
    Peer peer;
    Register(peer);
    peer.Serve([](int) {}, c.handshake);
    UsbHandle* handle = OpenPath(kPath);
    EXPECT_EQ(handle != nullptr, c.opens);
    if (!c.opens) {
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
    CloseUsbHandle(State(), handle);
  }
}

TEST_F(LoopbackTest, ReadTimesOutThenResumesAPacketBegunEarlier) {
  LoopbackDriver driver(dir_);
  Peer peer;
  Register(peer);
  std::atomic<int> step{0};
  peer.Serve([&](int fd) {
    WaitStep(step, 2);
    SendAll(fd, "\0\0\0\0", 4);  // half a header
    step = 3;
    WaitStep(step, 4);
    SendAll(fd, "\0\0\0\x04OKAY", 8);
    WaitStep(step, 5);
  });
  AdbHandle interface = driver.AdbCreateInterfaceByName(WidenPath(kPath).c_str());
  ASSERT_NE(interface, nullptr);
  AdbHandle in = driver.AdbOpenDefaultBulkReadEndpoint(interface, 0, 0);
  char buffer[64];
  uint32_t count = 99;
  EXPECT_FALSE(driver.AdbReadEndpointSync(in, buffer, 64, &count, 50));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(count, 0u);
  step = 2;
  WaitStep(step, 3);
  EXPECT_FALSE(driver.AdbReadEndpointSync(in, buffer, 64, &count, 50));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  step = 4;
  EXPECT_TRUE(driver.AdbReadEndpointSync(in, buffer, 64, &count, 5000));
  EXPECT_EQ(std::string(buffer, count), "OKAY");
  step = 5;
  driver.AdbCloseHandle(in);
  driver.AdbCloseHandle(interface);
}

// The station closes a device from one thread while another reads from
// it. Whether the close comes before the read starts or while it waits,
// the read ends at once as a vanished device and touches nothing freed
// (the sanitizer build checks the second part). Repeated, since which of
// the two happens is up to the scheduler.
TEST_F(LoopbackTest, ClosingTheDeviceDuringAReadEndsTheRead) {
  LoopbackDriver driver(dir_);
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove(dir_ + "/18d1_4ee0_SIM0001");
    Peer peer;
    Register(peer);
    std::atomic<int> step{0};
    peer.Serve([&](int) { WaitStep(step, 2); });  // never answers
    AdbHandle interface = driver.AdbCreateInterfaceByName(WidenPath(kPath).c_str());
    ASSERT_NE(interface, nullptr);
    AdbHandle in = driver.AdbOpenDefaultBulkReadEndpoint(interface, 0, 0);
    AdbHandle out = driver.AdbOpenDefaultBulkWriteEndpoint(interface, 0, 0);
    std::atomic<uint32_t> read_error{0};
    std::thread reader([&] {
      char buffer[64];
      uint32_t count = 0;
      step = 1;
      const bool ok = driver.AdbReadEndpointSync(in, buffer, sizeof buffer, &count, 60000);
      read_error = ok ? ERROR_SUCCESS : GetLastError();
    });
    WaitStep(step, 1);
    EXPECT_TRUE(driver.AdbCloseHandle(in));
    EXPECT_TRUE(driver.AdbCloseHandle(out));
    EXPECT_TRUE(driver.AdbCloseHandle(interface));
    reader.join();
    step = 2;
    EXPECT_EQ(read_error, ERROR_INVALID_HANDLE);
    uint32_t count = 0;
    char buffer[64];
    EXPECT_FALSE(driver.AdbReadEndpointSync(in, buffer, sizeof buffer, &count, 10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "a closed handle stays invalid";
  }
}

TEST_F(LoopbackTest, PeerThatLeavesEndsTheRetriedStatusRead) {
  Peer peer;
  Register(peer);
  // Silent for longer than one read's time-out, then gone.
  peer.Serve([](int fd) {
    ReadPacket(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  });
  UsbHandle* handle = OpenPath(kPath);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(SendCommand(State(), "flash:boot", handle, 0, nullptr), -1);
  EXPECT_EQ(ErrorText(), "status read failed (error 6: the handle is invalid)");
  EXPECT_TRUE(Released());
}

TEST_F(LoopbackTest, WriteToAPeerThatLeftFailsAsAVanishedDevice) {
  Peer peer;
  Register(peer);
  peer.Serve([](int) {});
  UsbHandle* handle = OpenPath(kPath);
  ASSERT_NE(handle, nullptr);
  peer.Finish();  // the peer closes its end
  std::string data(4 * 1048576, 'w');
  int result = 0;
  for (int i = 0; i < 3 && result >= 0; ++i) {  // the first may still be buffered
    result = UsbBulkWrite(State(), handle, data.data(), static_cast<int>(data.size()));
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(handle->write_endpoint, nullptr);  // released
  CloseUsbHandle(State(), handle);
}

TEST_F(LoopbackTest, OversizedStatusPacketIsAProtocolError) {
  Peer peer;
  Register(peer);
  peer.Serve([](int fd) {
    ReadPacket(fd);
    SendPacket(fd, "OKAY" + std::string(200, 'o'));
  });
  UsbHandle* handle = OpenPath(kPath);
  ASSERT_NE(handle, nullptr);
  char response[kResponseSize];
  EXPECT_EQ(SendCommand(State(), "getvar:version", handle, 0, response), -1);
  EXPECT_EQ(ErrorText(), "status read failed (error 234: more data is available)");
  EXPECT_TRUE(Released());
}

TEST_F(LoopbackTest, UnregisteredOrUntrustedDevicesAreNotConnected) {
  Peer peer;
  Register(peer);
  // Another user's (or everyone's) folder is not trusted with a device.
  LoopbackDriver driver(dir_);
  ::chmod(dir_.c_str(), 0777);
  EXPECT_EQ(driver.RegisteredSocket(kPath), "");
  ::chmod(dir_.c_str(), 0700);
  EXPECT_NE(driver.RegisteredSocket(kPath), "");

  EXPECT_EQ(driver.AdbCreateInterfaceByName(
                WidenPath("\\\\?\\usb#vid_18d1&pid_4ee0#OTHER#{g}").c_str()),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(driver.AdbCreateInterfaceByName(WidenPath("tcp:127.0.0.1:1").c_str()),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CONNECTION_REFUSED);
}

TEST_F(LoopbackTest, StaleRegistrationFallsBackToUsbAndReportsTheRefusal) {
  {
    Peer gone;
    Register(gone);  // the socket file stays behind when its owner ends
  }
  ASSERT_NE(LoopbackDriver(dir_).RegisteredSocket(kPath), "");
  EXPECT_EQ(OpenPath(kPath), nullptr);
  // No terminal on USB either: the caller learns why the device failed.
  EXPECT_EQ(GetLastError(), ERROR_CONNECTION_REFUSED);
}

}  // namespace
}  // namespace fastboot::testing
