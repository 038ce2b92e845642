// The station's settings file, its key table and the port map kept in it.
#include "station/common/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/scratch_dir.h"
#include "station/common/testing/faulty_file_system.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  FileSystem& fs_ = FileSystem::Default();
  const std::string dir_ = scratch_.path();
  void Write(const std::string& text) { std::ofstream(dir_ + "/station.ini") << text; }
  std::string Read() {
    std::stringstream s;
    s << std::ifstream(dir_ + "/station.ini").rdbuf();
    return s.str();
  }
};

TEST_F(SettingsTest, DefaultsWithoutAFileAndValuesFromIt) {
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ(120, s->stuck_seconds);
  EXPECT_FALSE(s->kill_stuck);
  EXPECT_EQ(16, s->ports);
  EXPECT_TRUE(s->vidpid.empty());

  Write("[STATION]\r\nvidpid=18d1:4ee0, 2AB:beef\r\nstuck_seconds=30\r\nkill_stuck=1\r\n"
        "ports=8\r\n[PORTS]\r\nusb-1-1.4=3\r\nsim-T1=1\r\n");
  s = LoadSettings(fs_, dir_);
  EXPECT_FALSE(s) << "a VID of three digits is refused";
  Write("[STATION]\r\nvidpid=18d1:4ee0, 02AB:beef\r\nstuck_seconds=30\r\nkill_stuck=1\r\n"
        "ports=8\r\n[ports]\r\nusb-1-1.4=3\r\nsim-T1=1\r\n");
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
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
    const auto s = LoadSettings(fs_, dir_);
    EXPECT_FALSE(s);
    EXPECT_NE(std::string::npos, s.status().message().find("station.ini")) << s.status().message();
  }
}

TEST_F(SettingsTest, AFileThatCannotBeReadIsRefusedNotTakenForDefaults) {
  // Read as missing, it would run the station without its port map and
  // USB filter, and the ports it then gives would be lost on saving.
  Write("[STATION]\r\nports=3\r\n");
  testing::FaultyFileSystem fs;
  fs.Fail(testing::FaultyFileSystem::Call::kRead, "station.ini", "Permission denied");
  const auto s = LoadSettings(fs, dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ("cannot read " + dir_ + "/station.ini: Permission denied", s.status().message());
}

TEST_F(SettingsTest, TheKeyTableGivesTheDefaultsInitWritesAndTheStationReads) {
  // What a new station's file holds: the keys init writes, in table order.
  EXPECT_EQ("[STATION]\r\nvidpid=\r\nstuck_seconds=120\r\nkill_stuck=0\r\nports=16\r\n[PORTS]\r\n",
            InitialSettingsText());
  Write(InitialSettingsText());
  const auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  const Settings defaults;
  EXPECT_EQ(defaults.stuck_seconds, s->stuck_seconds);
  EXPECT_EQ(defaults.ports, s->ports);
  EXPECT_EQ(defaults.kill_stuck, s->kill_stuck);
  // An empty value is the default too.
  Write("[STATION]\r\nstuck_seconds=\r\nports=\r\n");
  EXPECT_EQ(kDefaultStuckSeconds, LoadSettings(fs_, dir_)->stuck_seconds);
  EXPECT_EQ(kDefaultPorts, LoadSettings(fs_, dir_)->ports);
}

TEST_F(SettingsTest, KeysNoRowNamesAreReportedInFileOrder) {
  EXPECT_EQ(std::vector<std::string>{}, *UnknownSettingKeys(fs_, dir_)) << "no file";
  Write("[station]\r\nStuck_Seconds=30\r\nstuck_second=30\r\nweb=:8080\r\nport=4\r\n"
        "[PORTS]\r\nusb-1-1=2\r\n[OTHER]\r\nx=1\r\n");
  EXPECT_EQ((std::vector<std::string>{"stuck_second", "port"}), *UnknownSettingKeys(fs_, dir_));
}

TEST_F(SettingsTest, TheDashboardAddressIsReadAsRunWebReadsIt) {
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_FALSE(s->web) << "no dashboard unless asked for";
  Write("[STATION]\r\nweb=[::1]:8080\r\nweb_token=t0k\r\n");
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ((WebAddress{"::1", 8080}), s->web);
  EXPECT_EQ("t0k", s->web_token);

  Write("[STATION]\r\nweb=localhost:65536\r\n");
  s = LoadSettings(fs_, dir_);
  EXPECT_FALSE(s);
  EXPECT_EQ(dir_ + "/station.ini: web=localhost:65536: the port is a number from 0 to 65535",
            s.status().message());
}

TEST_F(SettingsTest, PortsAreStableAndNewOnesAreRemembered) {
  Write("[STATION]\r\nports=3\r\n[PORTS]\r\nsim-B=2\r\n");
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s);
  PortMap map(dir_ + "/station.ini", s->ports, s->port_map);
  EXPECT_EQ(2, *map.PortFor("sim-B"));
  EXPECT_EQ(1, *map.PortFor("usb-1-1.4"));
  EXPECT_EQ(3, *map.PortFor("sim-C"));
  EXPECT_EQ(1, *map.PortFor("usb-1-1.4"));
  const auto none = map.PortFor("sim-D");
  EXPECT_FALSE(none) << "every port is taken";
  EXPECT_NE(std::string::npos, none.status().message().find("sim-D"));
  EXPECT_FALSE(map.Find("sim-D"));
  EXPECT_EQ(3, *map.Find("sim-C"));
  const Status saved = map.SaveNew();
  ASSERT_TRUE(saved) << saved.message();

  // After a restart the same terminals get the same ports.
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ((std::map<std::string, int>{{"sim-B", 2}, {"usb-1-1.4", 1}, {"sim-C", 3}}),
            s->port_map);
  EXPECT_NE(std::string::npos, Read().find("[STATION]\r\nports=3\r\n"));
}

}  // namespace
}  // namespace station
