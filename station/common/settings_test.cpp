// The station's settings file, its key table and the port map kept in it.
#include "station/common/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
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
  EXPECT_EQ(30, s->dashboard_fade_minutes);  // the default
  EXPECT_TRUE(s->kill_stuck);
  EXPECT_EQ(8, s->ports);
  EXPECT_EQ((std::map<std::string, int>{{"usb-1-1.4", 3}, {"sim-T1", 1}}), s->port_map);
}

TEST_F(SettingsTest, UnusableValuesAreRefusedWithTheirLine) {
  for (const char* text :
       {"[STATION]\nvidpid=18d1-4ee0\n", "[STATION]\nstuck_seconds=0\n", "[PORTS]\na=1\nb=1\n",
        "[PORTS]\na=0\n", "[PORTS]\na=999\n", "[STATION]\nweb=8080\n",
        "[STATION]\ndashboard_fade_minutes=0\n", "[STATION]\ndashboard_fade_minutes=soon\n"}) {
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

// A simulated terminal's physical id carries its serial number: device
// text. Every id is one key of [PORTS] and reads back as itself; ids that
// need no escape are keys as they always were.
TEST(PortKeyTest, EveryPhysicalIdRoundTrips) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::pair<std::string, std::string> cases[] = {
      {"usb-3-1.4", "usb-3-1.4"},
      {"sim-GOOD1", "sim-GOOD1"},
      {"sim-VICTIM,0,1,9", "sim-VICTIM,0,1,9"},
      {"sim-a#b@c", "sim-a#b@c"},
      {"sim-\xc3\xa9", "sim-\xc3\xa9"},
      {"sim-TERM=X", "sim-TERM%3DX"},
      {"sim-100%", "sim-100%25"},
      {"sim-a b", "sim-a%20b"},
      {" sim", "%20sim"},
      {"sim-;c", "sim-%3Bc"},
      {"sim-[PORTS]", "sim-%5BPORTS%5D"},
      {"sim-\"q\"", "sim-%22q%22"},
      {"sim-\r\nx=1", "sim-%0D%0Ax%3D1"},
      {std::string("sim-\0", 5), "sim-%00"},
      {"sim-" + std::string(245, 'S'), "sim-" + std::string(245, 'S')},
      {"sim-" + every_byte, ""},
  };
  for (const auto& [id, key] : cases) {
    SCOPED_TRACE(id.substr(0, 40));
    if (!key.empty()) {
      EXPECT_EQ(key, PortKey(id));
    }
    EXPECT_EQ(id, PhysicalIdOfPortKey(PortKey(id)));
    EXPECT_EQ(id, PhysicalIdOfPortKey(PortKey(id, true)));
    for (const std::string& k : {PortKey(id), PortKey(id, true)}) {
      EXPECT_EQ(std::string::npos, k.find_first_of(std::string("=;[]\" \t\r\n\0", 10))) << k;
    }
    EXPECT_EQ(std::string::npos, PortKey(id, true).find_first_of("abcdefghijklmnopqrstuvwxyz"));
  }
  // A key written by hand with a stray '%' keeps it.
  EXPECT_EQ("sim-50%off", PhysicalIdOfPortKey("sim-50%off"));
}

TEST_F(SettingsTest, PortsOfAnySerialHoldAfterARestart) {
  Write("[STATION]\r\nports=16\r\n[PORTS]\r\nsim-OLD1=1\r\n");
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  PortMap map(dir_ + "/station.ini", s->ports, s->port_map);
  std::map<std::string, int> want = {{"sim-OLD1", 1}};
  for (const std::string id : {"sim-TERM=X", "sim-abc", "sim-ABC", "sim-a;b", "sim- lead",
                               "sim-nl\nx=2", "sim-[PORTS]", "usb-3-1", "sim-Abc"}) {
    const auto port = map.PortFor(id);
    ASSERT_TRUE(port) << port.status().message();
    want[id] = *port;
  }
  const Status saved = map.SaveNew();
  ASSERT_TRUE(saved) << saved.message();
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message() << "\n" << Read();
  EXPECT_EQ(want, s->port_map) << Read();
  // The old key is untouched, the new plain ones read as before.
  EXPECT_NE(std::string::npos, Read().find("\r\nsim-OLD1=1\r\n"));
  EXPECT_NE(std::string::npos, Read().find("\r\nusb-3-1=" + std::to_string(want["usb-3-1"])));
  EXPECT_NE(std::string::npos, Read().find("\r\nsim-TERM%3DX=" + std::to_string(want["sim-TERM=X"])));
}

TEST_F(SettingsTest, SecretsAreNamed) {
  const struct {
    const char* text;
    std::vector<std::string> secret;
  } cases[] = {
      {"[STATION]\r\nweb_token=\r\nweb=0.0.0.0:80\r\n", {}},
      {"[STATION]\r\nweb_token=abc\r\n", {"web_token"}},
      {"[STATION]\r\ndb=postgresql://u@h/d\r\n", {}},
      {"[STATION]\r\ndb=postgresql://u:pw@h/d\r\n", {"db"}},
      {"[station]\r\nWEB_TOKEN=t\r\ndb=postgres://h/d?password=pw\r\n", {"db", "web_token"}},
      {"[PORTS]\r\nweb_token=t\r\n", {}},
  };
  EXPECT_EQ(std::vector<std::string>{}, *SecretSettingKeys(fs_, dir_)) << "no file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    EXPECT_EQ(c.secret, *SecretSettingKeys(fs_, dir_));
  }
}

TEST_F(SettingsTest, SavingThePortMapMakesTheFilePrivateAndKeepsTheModeItHas) {
  const std::string path = dir_ + "/station.ini";
  const auto mode = [&] { return std::filesystem::status(path).permissions(); };
  const auto save = [&] {
    PortMap map(path, 4, {});
    ASSERT_TRUE(map.PortFor("usb-1-1").ok());
    const Status saved = map.SaveNew();
    ASSERT_TRUE(saved) << saved.message();
  };
  save();
  EXPECT_EQ(std::filesystem::perms(kSettingsFileMode), mode()) << "made by the station";
  for (const unsigned kept : {0600u, 0640u, 0644u}) {
    SCOPED_TRACE(kept);
    Write("[STATION]\r\nweb_token=t\r\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), kept));
    save();
    EXPECT_EQ(std::filesystem::perms(kept), mode());
    EXPECT_NE(std::string::npos, Read().find("usb-1-1=1"));
  }
}

}  // namespace
}  // namespace station
