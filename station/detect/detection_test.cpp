// Which hub a terminal shares: a USB terminal's by its place, a simulated
// one's by the file its simulator leaves beside its socket.
#include "station/detect/detection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/scratch_dir.h"
#include "station/detect/hub_power.h"

namespace station {
namespace {

TEST(HubOfTest, AUsbTerminalsHubIsThePlaceAboveIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"usb-3-1.4", "usb-3-1"},
      {"usb-3-1.2", "usb-3-1"},
      {"usb-3-1.4.2", "usb-3-1.4"},
      {"usb-3-2", "usb-3"},
      {"usb-12-7.1", "usb-12-7"},
      {"sim-usb-3-1.4", ""},
      {"usb-3", ""},
      {"usb-3-1.x", ""},
      {"", ""},
  };
  for (const auto& [physical_id, hub] : cases) {
    EXPECT_EQ(hub, UsbHubOf(physical_id)) << physical_id;
  }
}

TEST(HubOfTest, ASimulatedTerminalsHubIsReadAndCheckedFromBesideItsSocket) {
  const std::string socket = "18d1_4ee0_TERM1";
  const std::string file = fastboot::DeviceHubFileName(socket);
  ASSERT_EQ(".hubof-18d1_4ee0_TERM1", file);
  struct Case {
    const char* what;
    std::string content;  // written as the file; "" with `none`: no file
    bool none;
    std::string hub;
  };
  const Case cases[] = {
      {"as hs-devsim writes it", "0123456789abcdef\n", false, "sim-hub-0123456789abcdef"},
      {"without its newline", "fedcba9876543210", false, "sim-hub-fedcba9876543210"},
      {"no file: no hub", "", true, ""},
      {"empty", "", false, ""},
      {"too short", "0123456789abcde\n", false, ""},
      {"too long", "0123456789abcdef0\n", false, ""},
      {"upper case", "0123456789ABCDEF\n", false, ""},
      {"a name, not a hash", "../../etc/passwd", false, ""},
      {"a command", "$(reboot)        ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::ScratchDir dir;
    if (!c.none) dir.Write(file, c.content);
    EXPECT_EQ(c.hub, SimulatedHubOf(dir.path(), socket));
  }
  // Whatever is not a regular file is no hub: a link is not followed, a
  // pipe not waited on.
  platform::testing::ScratchDir dir;
  const std::string target = dir.Write("hub.txt", "0123456789abcdef\n");
  ASSERT_EQ(0, ::symlink(target.c_str(), (dir / file).c_str()));
  EXPECT_EQ("", SimulatedHubOf(dir.path(), socket));
  ASSERT_EQ(0, ::unlink((dir / file).c_str()));
  ASSERT_EQ(0, ::mkfifo((dir / file).c_str(), 0600));
  EXPECT_EQ("", SimulatedHubOf(dir.path(), socket));
  // A socket name too long for a neighbour names no hub.
  EXPECT_EQ("", fastboot::DeviceHubFileName("18d1_4ee0_" + std::string(250, 'x')));
}

}  // namespace
}  // namespace station
