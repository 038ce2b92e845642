// The station's settings file and the port map kept in it.
#include "station/common/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/scratch_dir.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  void Write(const std::string& text) { std::ofstream(dir_ + "/station.ini") << text; }
  std::string Read() {
    std::stringstream s;
    s << std::ifstream(dir_ + "/station.ini").rdbuf();
    return s.str();
  }
};

TEST_F(SettingsTest, DefaultsWithoutAFileAndValuesFromIt) {
  std::string error;
  auto s = LoadSettings(dir_, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(120, s->stuck_seconds);
  EXPECT_FALSE(s->kill_stuck);
  EXPECT_EQ(16, s->ports);
  EXPECT_TRUE(s->vidpid.empty());

  Write("[STATION]\r\nvidpid=18d1:4ee0, 2AB:beef\r\nstuck_seconds=30\r\nkill_stuck=1\r\n"
        "ports=8\r\n[PORTS]\r\nusb-1-1.4=3\r\nsim-T1=1\r\n");
  s = LoadSettings(dir_, &error);
  EXPECT_FALSE(s) << "a VID of three digits is refused";
  Write("[STATION]\r\nvidpid=18d1:4ee0, 02AB:beef\r\nstuck_seconds=30\r\nkill_stuck=1\r\n"
        "ports=8\r\n[ports]\r\nusb-1-1.4=3\r\nsim-T1=1\r\n");
  s = LoadSettings(dir_, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{0x18d1, 0x4ee0}, {0x02ab, 0xbeef}}),
            s->vidpid);
  EXPECT_EQ(30, s->stuck_seconds);
  EXPECT_TRUE(s->kill_stuck);
  EXPECT_EQ(8, s->ports);
  EXPECT_EQ((std::map<std::string, int>{{"usb-1-1.4", 3}, {"sim-T1", 1}}), s->port_map);
}

TEST_F(SettingsTest, UnusableValuesAreRefusedWithTheirLine) {
  for (const char* text :
       {"[STATION]\nvidpid=18d1-4ee0\n", "[STATION]\nstuck_seconds=0\n", "[PORTS]\na=1\nb=1\n",
        "[PORTS]\na=0\n", "[PORTS]\na=999\n", "[STATION]\nweb=8080\n"}) {
    SCOPED_TRACE(text);
    Write(text);
    std::string error;
    EXPECT_FALSE(LoadSettings(dir_, &error));
    EXPECT_NE(std::string::npos, error.find("station.ini")) << error;
  }
}

TEST_F(SettingsTest, TheDashboardAddressIsReadAsRunWebReadsIt) {
  std::string error;
  auto s = LoadSettings(dir_, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_FALSE(s->web) << "no dashboard unless asked for";
  Write("[STATION]\r\nweb=[::1]:8080\r\nweb_token=t0k\r\n");
  s = LoadSettings(dir_, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ((WebAddress{"::1", 8080}), s->web);
  EXPECT_EQ("t0k", s->web_token);

  Write("[STATION]\r\nweb=localhost:65536\r\n");
  EXPECT_FALSE(LoadSettings(dir_, &error));
  EXPECT_EQ(dir_ + "/station.ini: web=localhost:65536: the port is a number from 0 to 65535",
            error);
}

TEST_F(SettingsTest, PortsAreStableAndNewOnesAreRemembered) {
  Write("[STATION]\r\nports=3\r\n[PORTS]\r\nsim-B=2\r\n");
  std::string error;
  auto s = LoadSettings(dir_, &error);
  ASSERT_TRUE(s);
  PortMap map(dir_ + "/station.ini", s->ports, s->port_map);
  EXPECT_EQ(2, map.PortFor("sim-B", &error));
  EXPECT_EQ(1, map.PortFor("usb-1-1.4", &error));
  EXPECT_EQ(3, map.PortFor("sim-C", &error));
  EXPECT_EQ(1, map.PortFor("usb-1-1.4", &error));
  EXPECT_FALSE(map.PortFor("sim-D", &error)) << "every port is taken";
  EXPECT_NE(std::string::npos, error.find("sim-D"));
  ASSERT_TRUE(map.SaveNew(&error)) << error;

  // After a restart the same terminals get the same ports.
  s = LoadSettings(dir_, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ((std::map<std::string, int>{{"sim-B", 2}, {"usb-1-1.4", 1}, {"sim-C", 3}}),
            s->port_map);
  EXPECT_NE(std::string::npos, Read().find("[STATION]\r\nports=3\r\n"));
}

}  // namespace
}  // namespace station
