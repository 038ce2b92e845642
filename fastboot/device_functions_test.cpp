// The exported device functions: null handles, the identity texts, a flash
// through WinFB_NewDownLoad with its error text, restart and close, and the
// released flag; against the device simulator where it can show them.
#include "fastboot/device_functions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fastboot/client_fixture.h"
#include "fastboot/devsim_process.h"

namespace fastboot::testing {
namespace {

// Drives the exported C functions as an outside caller would, mostly against a simulator process
// reached through the real driver. A test starts the simulator with options that set variables or
// inject faults, opens the returned path, calls the functions and compares texts, partitions and
// the commands the device logged. The functions and the tests share State(), so error texts and
// the released flag carry over from one call to the next within a test.
class DeviceFunctionsTest : public SimulatorTest {
 protected:
  WinFB_Handle StartDevice(const std::vector<std::string>& options) {
    WinFB_Handle handle = WinFB_OpenUsb(StartSimulator(options).c_str());
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  std::string Identity(WinFB_Handle handle) {
    char text[512] = {};
    EXPECT_EQ(WinFB_GetVariousInfo(handle, text), 0);
    return text;
  }
};

TEST_F(DeviceFunctionsTest, NullHandlesAreRefused) {
  // Seeds the shared error text, so that the check after WinFB_NewDownLoad can tell a copied text
  // from an untouched buffer.
  std::snprintf(State().FastbootErrorText, kErrorTextSize, "%s", "earlier");
  char buffer[512] = "untouched";
  EXPECT_EQ(WinFB_GetBootVersion(nullptr, buffer), -1);
  EXPECT_EQ(WinFB_GetVariousInfo(nullptr, buffer), -1);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(WinFB_Reboot(nullptr), -1);
  EXPECT_EQ(WinFB_BootLoader(nullptr), -1);
  EXPECT_EQ(WinFB_NewDownLoad(nullptr, "boot", "/tmp/x.img", nullptr, 1, buffer), -1);
  // Even a call refused for its null handle fills the error buffer, here with the seeded text.
  EXPECT_STREQ(buffer, "earlier");
  EXPECT_EQ(WinFB_CloseUsb(nullptr), 0);
  EXPECT_EQ(WinFB_GetHandle(), 0);
  EXPECT_EQ(WinFB_OpenUsb(nullptr), nullptr);
  EXPECT_TRUE(driver_.writes.empty());
}

TEST_F(DeviceFunctionsTest, IdentityQueriesAreSentOnceAndNotByTheNextFlash) {
  WinFB_Handle handle = StartDevice(
      {"--var", "version=HS-BOOT-1.2", "--var-fail", "secure=not allowed"});
  ASSERT_NE(handle, nullptr);
  char version[256] = {};
  EXPECT_EQ(WinFB_GetBootVersion(handle, version), 0);
  EXPECT_STREQ(version, "HS-BOOT-1.2");
  // A refused variable leaves its value empty.
  EXPECT_EQ(Identity(handle), "product:hollowstave-sim|serialno:HSSIM0001|secure:");

  const std::string image = sim_->root() + "/boot.img";
  // The content is 16 bytes long, which the device later logs as download:00000010 in hexadecimal.
  WriteWholeFile(image, "boot image bytes");
  char error[128] = "garbage";
  // The refused secure query is not run again: the flash succeeds, and the
  // error text still tells of the earlier refusal.
  EXPECT_EQ(WinFB_NewDownLoad(handle, "boot", image.c_str(),
                              static_cast<platform::StationWindow*>(&window_), 4, error), 0);
  EXPECT_STREQ(error, "remote: not allowed");
  EXPECT_EQ(sim_->Partition("boot"), "boot image bytes");
  EXPECT_EQ(window_.posts.front().wparam, 4);

  EXPECT_EQ(WinFB_BootLoader(handle), 0);
  // An accepted restart does not close the handle; the flag changes with the close call that
  // follows.
  EXPECT_EQ(WinFB_GetHandle(), 0);
  EXPECT_EQ(WinFB_CloseUsb(handle), 0);
  EXPECT_EQ(WinFB_GetHandle(), 1);
  // The transcript is complete once the simulator has ended, so it must be stopped before its
  // commands are read.
  sim_->Stop();
  // The max-download-size query belongs to the flash. No identity query appears a second time,
  // which shows that none was left in the action queue.
  EXPECT_EQ(sim_->Commands(),
            (std::vector<std::string>{"getvar:version", "getvar:product", "getvar:serialno",
                                      "getvar:secure", "getvar:max-download-size",
                                      "download:00000010", "flash:boot",
                                      "reboot-bootloader"}));
}

TEST_F(DeviceFunctionsTest, IdentityTexts) {
  struct Case {
    std::vector<std::string> options;
    std::string identity;
  };
  const Case cases[] = {
      {{"--var", "product=", "--var", "serialno=", "--var", "secure="},
       "product:|serialno:|secure:"},
      {{"--var", "product=A920", "--var", "secure=yes", "--serial", "T7"},
       "product:A920|serialno:T7|secure:yes"},
      // Values use all 60 characters a status packet holds.
      {{"--var", "product=" + std::string(60, 'p'), "--var",
        "serialno=" + std::string(60, 's'), "--var", "secure=" + std::string(60, 'y')},
       "product:" + std::string(60, 'p') + "|serialno:" + std::string(60, 's') +
           "|secure:" + std::string(60, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // The framework has already set up the fixture for the first case. Later ones tear it down and
    // build it again, which gives them a new scratch folder, simulator and client state.
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    WinFB_Handle handle = StartDevice(c.options);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Identity(handle), c.identity);
    WinFB_CloseUsb(handle);
  }
}

TEST_F(DeviceFunctionsTest, LostDeviceEndsTheIdentityQueries) {
  // The fault cuts the connection at the second of the three queries, so product is answered,
  // serialno is lost and secure must not be sent.
  WinFB_Handle handle = StartDevice({"--fault", "drop getvar:serialno"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(WinFB_GetHandle(), 0);
  EXPECT_EQ(Identity(handle), "product:hollowstave-sim|serialno:|secure:");
  // Closed by the failed status read; the handle is gone and no further
  // query touches it.
  EXPECT_EQ(WinFB_GetHandle(), 1);
  // Exactly one close: the failed query has already freed the handle, so this test must not pass
  // it to WinFB_CloseUsb.
  EXPECT_EQ(State().handles_closed, 1u);
  sim_->Stop();
  EXPECT_EQ(sim_->Commands(),
            (std::vector<std::string>{"getvar:product", "getvar:serialno"}));
}

TEST_F(DeviceFunctionsTest, RebootAndItsRefusal) {
  // The fault applies to one reboot: the first is refused with the given text and the second is
  // accepted.
  WinFB_Handle handle = StartDevice({"--fault", "fail reboot value=locked"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(WinFB_Reboot(handle), -1);
  EXPECT_STREQ(State().FastbootErrorText, "remote: locked");
  EXPECT_EQ(WinFB_Reboot(handle), 0);
  WinFB_CloseUsb(handle);
}

TEST_F(DeviceFunctionsTest, OpenOfAMissingDeviceFails) {
  // The fixture starts with the scripted driver. The real one is needed for the tcp path to be
  // tried at all.
  State().driver = DefaultUsbDriver();
  EXPECT_EQ(WinFB_OpenUsb("tcp:127.0.0.1:1"), nullptr);
  // A failed open never had a handle to close, so it leaves the flag at 0.
  EXPECT_EQ(WinFB_GetHandle(), 0);
}

}  // namespace
}  // namespace fastboot::testing
