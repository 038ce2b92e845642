// The station's settings file, its key table and the port map kept in it.
#include "station/common/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/testing/scratch_dir.h"
#include "station/common/testing/faulty_file_system.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

// Each test puts a station.ini into a scratch directory of its own, loads it with LoadSettings,
// and compares the settings, the error text or the file's bytes with what it expects. The port
// tests go further: ReadPortMap joins [PORTS] with ports.seen, a PortMap gives out ports in
// memory, Save writes both files, and a second load stands for a restart. A change is therefore
// visible to a later load only after Save.
class SettingsTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  FileSystem& fs_ = FileSystem::Default();
  // Taken from scratch_, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  const std::string dir_ = scratch_.path();
  // The temporary stream truncates the file and closes it at the end of the statement, so the text
  // is on disk before the next load. ports.seen is left as it was.
  void Write(const std::string& text) { std::ofstream(dir_ + "/station.ini") << text; }
  std::string Read() {
    std::stringstream s;
    // A missing file puts nothing into the stream, so Read gives an empty string for it rather
    // than failing.
    s << std::ifstream(dir_ + "/station.ini").rdbuf();
    return s.str();
  }
  // The port map as a station starts with it.
  PortMap Map() {
    const auto s = LoadSettings(fs_, dir_);
    // EXPECT, not ASSERT: ASSERT returns without a value, which a method returning a PortMap
    // cannot do. The test goes on to use s after a failure, so Map is for files that load.
    EXPECT_TRUE(s) << s.status().message();
    return PortMap(fs_, dir_, s->ports, ReadPortMap(fs_, dir_, s->port_map));
  }
};

TEST_F(SettingsTest, DefaultsWithoutAFileAndValuesFromIt) {
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ(120, s->stuck_seconds);
  EXPECT_FALSE(s->kill_stuck);
  EXPECT_EQ(16, s->ports);
  EXPECT_EQ(0, s->retry_transient);
  EXPECT_TRUE(s->vidpid.empty());

  Write("[STATION]\r\nvidpid=18d1:4ee0, 2AB:beef\r\nstuck_seconds=30\r\nkill_stuck=1\r\n"
        "ports=8\r\n[PORTS]\r\nusb-1-1.4=3\r\nsim-T1=1\r\n");
  s = LoadSettings(fs_, dir_);
  EXPECT_FALSE(s) << "a VID of three digits is refused";
  // The same list with the second VID padded to four digits is taken. The section is written
  // [ports] here, so the port map checked below also shows that section names match without regard
  // to case.
  Write("[STATION]\r\nvidpid=18d1:4ee0, 02AB:beef\r\nstuck_seconds=30\r\nkill_stuck=1\r\n"
        "ports=8\r\nretry_transient=3\r\nhub_runs=4\r\nhub_stagger_ms=1500\r\n"
        "[ports]\r\nusb-1-1.4=3\r\nsim-T1=1\r\n");
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  // The blank after the comma is dropped and the hexadecimal digits are read in either case:
  // "02AB:beef" gives 0x02ab and 0xbeef.
  EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{0x18d1, 0x4ee0}, {0x02ab, 0xbeef}}),
            s->vidpid);
  EXPECT_EQ(30, s->stuck_seconds);
  EXPECT_EQ(30, s->dashboard_fade_minutes);  // the default
  EXPECT_TRUE(s->kill_stuck);
  EXPECT_EQ(8, s->ports);
  EXPECT_EQ(3, s->retry_transient);
  EXPECT_EQ(4, s->hub_runs);
  EXPECT_EQ(1500, s->hub_stagger_ms);
  EXPECT_EQ((std::map<std::string, int>{{"usb-1-1.4", 3}, {"sim-T1", 1}}), s->port_map);
}

TEST_F(SettingsTest, UnusableValuesAreRefusedWithTheirLine) {
  // Each text breaks one rule: a malformed value, one out of range, an index given to two ids, or
  // line_sync=1 without the db it needs. The last text does give a db, so that the value 2 alone
  // is the reason for its refusal.
  for (const char* text :
       {"[STATION]\nvidpid=18d1-4ee0\n", "[STATION]\nstuck_seconds=0\n", "[PORTS]\na=1\nb=1\n",
        "[PORTS]\na=0\n", "[PORTS]\na=999\n", "[STATION]\nweb=8080\n",
        "[STATION]\ndashboard_fade_minutes=0\n", "[STATION]\ndashboard_fade_minutes=soon\n",
        "[STATION]\nline_sync=1\n", "[STATION]\nline_sync=2\ndb=postgresql://db/line\n"}) {
    SCOPED_TRACE(text);
    Write(text);
    const auto s = LoadSettings(fs_, dir_);
    EXPECT_FALSE(s);
    // Only the file's name is looked for here; the full wording is compared in
    // EveryValueIsCheckedAgainstItsKey.
    EXPECT_NE(std::string::npos, s.status().message().find("station.ini")) << s.status().message();
  }
}

TEST_F(SettingsTest, AFileThatCannotBeReadIsRefusedNotTakenForDefaults) {
  // Read as missing, it would run the station without its port map and
  // USB filter, and the ports it then gives would be lost on saving.
  Write("[STATION]\r\nports=3\r\n");
  testing::FaultyFileSystem fs;
  // The file exists and only its reading fails, which sets this apart from a missing file, where
  // LoadSettings succeeds with the defaults.
  fs.Fail(testing::FaultyFileSystem::Call::kRead, "station.ini", "Permission denied");
  const auto s = LoadSettings(fs, dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ("cannot read " + dir_ + "/station.ini: Permission denied", s.status().message());
}

TEST_F(SettingsTest, InitListsEveryKeyCommentedOutWithItsDefault) {
  const std::string text = InitialSettingsText();
  for (const SettingKey& row : kSettingKeys) {
    SCOPED_TRACE(row.key);
    // The line breaks at both ends make the match a whole line: "\r\n;ports=16\r\n" is not found
    // in ";ports=160", nor where the meaning follows the value on the same line.
    EXPECT_NE(std::string::npos,
              text.find(std::string("\r\n;") + row.key + "=" + row.default_value + "\r\n"));
  }
  // Commented out, no key is read from it: a later station's defaults hold.
  Write(text);
  EXPECT_EQ(std::vector<std::string>{}, UnknownSettingWarnings(text));
  const auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  // Its values come from the member initialisers alone, so the comparison shows that loading a
  // file with no active key changes none of the three fields checked.
  const Settings defaults;
  EXPECT_EQ(defaults.stuck_seconds, s->stuck_seconds);
  EXPECT_EQ(defaults.ports, s->ports);
  EXPECT_EQ(defaults.kill_stuck, s->kill_stuck);
  // An empty value is the default too.
  Write("[STATION]\r\nstuck_seconds=\r\nports=\r\n");
  // An empty value is not held to the row's range: "stuck_seconds=" gives 120 although the row
  // takes numbers from 1 up.
  EXPECT_EQ(kDefaultStuckSeconds, LoadSettings(fs_, dir_)->stuck_seconds);
  EXPECT_EQ(kDefaultPorts, LoadSettings(fs_, dir_)->ports);
}

TEST_F(SettingsTest, EveryValueIsCheckedAgainstItsKey) {
  // Each line alone in [STATION]; the error (after "DIR/station.ini: ")
  // names the key, the value as a person may see it and what is allowed.
  const struct {
    const char* line;
    const char* error;  // empty: taken
  } cases[] = {
      {"ports=sixteen", "ports=sixteen: ports takes a whole number from 1 to 256"},
      {"ports=0", "ports=0: ports takes a whole number from 1 to 256"},
      {"ports=257", "ports=257: ports takes a whole number from 1 to 256"},
      {"ports=16x", "ports=16x: ports takes a whole number from 1 to 256"},
      {"ports=-1", "ports=-1: ports takes a whole number from 1 to 256"},
      {"ports=256", ""},
      {"stuck_seconds=0", "stuck_seconds=0: stuck_seconds takes a whole number from 1 to 86400"},
      {"stuck_seconds=2m", "stuck_seconds=2m: stuck_seconds takes a whole number from 1 to 86400"},
      {"stuck_seconds=1", ""},
      {"kill_stuck=yes", "kill_stuck=yes: kill_stuck takes 0 or 1"},
      {"kill_stuck=2", "kill_stuck=2: kill_stuck takes 0 or 1"},
      {"require_label=yes", "require_label=yes: require_label takes 0 or 1"},
      {"require_signed=true", "require_signed=true: require_signed takes 0 or 1"},
      {"vidpid=18d1-4ee0",
       "vidpid=18d1-4ee0: vidpid takes VVVV:PPPP in hexadecimal, several between commas, or "
       "empty for any"},
      {"vidpid=18d1:4ee0,,02ab:BEEF", ""},
      {"db=mysql://db.example/line", "db=mysql://db.example/line: db takes a postgresql:// URI, "
                                     "or empty for none"},
      {"web=8080", "web=8080: not HOST:PORT or [IPv6]:PORT; web takes HOST:PORT, or empty for no "
                   "dashboard"},
      {"web_token=anything at all", ""},
      {"revoked_keys=0123456789ABCDEF", ""},
      // Device-text escaping: a control character in a value shows as \xNN.
      {"ports=1\x1b[2J", "ports=1\\x1b[2J: ports takes a whole number from 1 to 256"},
      // A secret written where another key belongs is masked.
      {"web_token=s3cret\r\nports=s3cret", "ports=***: ports takes a whole number from 1 to 256"},
      {"mes_token=m3s\r\nalert_token=a1\r\nports=m3s a1",
       "ports=*** ***: ports takes a whole number from 1 to 256"},
      {"alert_url=ftp://plant/alerts",
       "alert_url=ftp://plant/alerts: alert_url takes an http:// or https:// address, or empty "
       "for none"},
      {"mes_url=https://", "mes_url=https://: mes_url takes an http:// or https:// address, or "
                           "empty for none"},
      {"mes_url=http://mes/a b", "mes_url=http://mes/a b: mes_url takes an http:// or https:// "
                                 "address, or empty for none"},
      {"mes_url=https://plant:pw@mes.plant/units",
       "mes_url=https://***@mes.plant/units: a user or password in the address would be shown "
       "wherever the address is; put the secret in the token setting; mes_url takes an http:// "
       "or https:// address, or empty for none"},
      {"alert_yield_percent=101",
       "alert_yield_percent=101: alert_yield_percent takes a whole number from 0 to 100"},
      {"alert_url=http://10.0.0.5:8080/a", ""},
      {"mes_url=https://mes.plant/units\r\nmes_token=t", ""},
      {"mes_url=http://127.0.0.1:9/units\r\nmes_token=t", ""},
      // A token never crosses the network in the clear.
      {"mes_url=http://mes.plant/units\r\nmes_token=t",
       "mes_token is set and mes_url is http:// to another machine: the token would cross the "
       "network in the clear; use https://"},
      {"alert_url=http://127.0.0.1.example/a\r\nalert_token=t",
       "alert_token is set and alert_url is http:// to another machine: the token would cross "
       "the network in the clear; use https://"},
  };
  // The cases run in one directory, each replacing station.ini, so no key set by one case reaches
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Write(std::string("[STATION]\r\n") + c.line + "\r\n");
    const auto s = LoadSettings(fs_, dir_);
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.status().message();
    } else {
      ASSERT_FALSE(s);
      // The whole message is compared, which also fixes its order: path, key with the value as
      // shown, then a specific reason where there is one, then what the key takes.
      EXPECT_EQ(dir_ + "/station.ini: " + c.error, s.status().message());
    }
  }
}

TEST_F(SettingsTest, UnknownKeysAreWarnedOfWithTheKeyMeantWhereOneIsNear) {
  // Works on text alone, without the file system; empty text has no keys to warn of.
  EXPECT_EQ(std::vector<std::string>{}, UnknownSettingWarnings("")) << "no file";
  const std::string ignored = " in [STATION] is no setting of the station; it is ignored";
  // The warnings come in file order and show the key as it was typed, with control characters
  // escaped. "port" is one letter from ports and "KILLSTUCK" one underscore from kill_stuck once
  // case is ignored, while "colour" is near no row and gets no suggestion. Stuck_Seconds matches
  // its row despite its case, and the keys under [PORTS] and [OTHER] are not looked at.
  EXPECT_EQ((std::vector<std::string>{
                "\"stuck_second\"" + ignored + " (did you mean stuck_seconds?)",
                "\"port\"" + ignored + " (did you mean ports?)",
                "\"KILLSTUCK\"" + ignored + " (did you mean kill_stuck?)",
                "\"colour\"" + ignored,
                "\"a\\x1b[2Jb\"" + ignored,
            }),
            UnknownSettingWarnings("[station]\r\nStuck_Seconds=30\r\nstuck_second=30\r\n"
                                   "web=:8080\r\nport=4\r\nKILLSTUCK=1\r\ncolour=1\r\n"
                                   "a\x1b[2Jb=1\r\n[PORTS]\r\nusb-1-1=2\r\n[OTHER]\r\nx=1\r\n"));
}

TEST_F(SettingsTest, TheDashboardAddressIsReadAsRunWebReadsIt) {
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_FALSE(s->web) << "no dashboard unless asked for";
  // The brackets only keep the address's colons apart from the port's; they are not part of the
  // host that is stored.
  Write("[STATION]\r\nweb=[::1]:8080\r\nweb_token=t0k\r\n");
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ((WebAddress{"::1", 8080}), s->web);
  EXPECT_EQ("t0k", s->web_token);

  // One above the highest port number, so the text has the right form and the number alone is
  // refused.
  Write("[STATION]\r\nweb=localhost:65536\r\n");
  s = LoadSettings(fs_, dir_);
  EXPECT_FALSE(s);
  EXPECT_EQ(dir_ + "/station.ini: web=localhost:65536: the port is a number from 0 to 65535; "
                   "web takes HOST:PORT, or empty for no dashboard",
            s.status().message());
}

TEST_F(SettingsTest, PortsAreStableAndNewOnesAreRemembered) {
  // The one entry sits in the middle of the range, so the new terminals have to be placed around
  // it, at 1 and at 3.
  Write("[STATION]\r\nports=3\r\n[PORTS]\r\nsim-B=2\r\n");
  PortMap map = Map();
  const auto nothing_attached = [](int) { return false; };
  EXPECT_EQ(2, *map.PortFor("sim-B", 10, nothing_attached));
  // 1 is the lowest free index. The next arrival skips 2, which sim-B holds, and gets 3; asking
  // again for usb-1-1.4 gives its 1 back instead of a further port.
  EXPECT_EQ(1, *map.PortFor("usb-1-1.4", 10, nothing_attached));
  EXPECT_EQ(3, *map.PortFor("sim-C", 10, nothing_attached));
  EXPECT_EQ(1, *map.PortFor("usb-1-1.4", 10, nothing_attached));
  // Find looks up without assigning, so an unknown id fails here even though no port is reported
  // in use.
  EXPECT_FALSE(map.Find("sim-D", 10));
  EXPECT_EQ(3, *map.Find("sim-C", 10));
  const Status saved = map.Save();
  ASSERT_TRUE(saved) << saved.message();

  // After a restart the same terminals get the same ports.
  const auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ((std::map<std::string, int>{{"sim-B", 2}, {"usb-1-1.4", 1}, {"sim-C", 3}}),
            s->port_map);
  // Save changes [PORTS] and leaves the lines of [STATION] as they were written.
  EXPECT_NE(std::string::npos, Read().find("[STATION]\r\nports=3\r\n"));
}

TEST_F(SettingsTest, AssignedPortsAreGivenAgainPinnedOnesNever) {
  // Two ports, both in the map; the bookkeeping says which the station
  // assigned and when each was last seen. sim-NEW arrives.
  const struct {
    const char* name;
    // One entry per line, each ended by a line break; the count of entries further down relies on
    // that.
    const char* ports;  // [PORTS]
    // Lines of key, port and the time last seen in milliseconds. An entry counts as assigned only
    // if its line reads and its port equals the one in [PORTS]. With sim-A=2 in [PORTS] and "sim-A
    // 1 500" here the ports differ, so sim-A is pinned.
    const char* book;   // ports.seen
    // The ports in_use reports as taken. With sim-B seen at 300 and sim-A at 500, port 2 would be
    // given again first; having 2 in this set moves the choice to port 1.
    std::set<int> attached;
    // 0 can stand for a refusal because port indices start at 1.
    int want;          // 0: refused
    const char* lost;  // the entry given up for it
  } cases[] = {
      {"written by hand, both pinned", "sim-A=1\r\nsim-B=2\r\n", "", {}, 0, ""},
      {"the one seen longest ago", "sim-A=1\r\nsim-B=2\r\n", "sim-A 1 500\nsim-B 2 300\n", {}, 2,
       "sim-B"},
      {"not while attached", "sim-A=1\r\nsim-B=2\r\n", "sim-A 1 500\nsim-B 2 300\n", {2}, 1,
       "sim-A"},
      {"every one attached", "sim-A=1\r\nsim-B=2\r\n", "sim-A 1 500\nsim-B 2 300\n", {1, 2}, 0, ""},
      {"assigned beside pinned", "sim-A=1\r\nsim-B=2\r\n", "sim-B 2 900\n", {}, 2, "sim-B"},
      {"changed by hand since, pinned", "sim-A=2\r\nsim-B=1\r\n", "sim-A 1 500\nsim-B 2 300\n",
       {}, 0, ""},
      {"a free port before any reuse", "sim-A=1\r\n", "sim-A 1 1\n", {}, 2, ""},
      {"a bookkeeping line that does not read is pinned", "sim-A=1\r\nsim-B=2\r\n",
       "sim-A one 5\nsim-B 2 7\n", {}, 2, "sim-B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(std::string("[STATION]\r\nports=2\r\n[PORTS]\r\n") + c.ports);
    // Written for each case, even when empty, so that the bookkeeping saved by the case before
    // does not decide which entries are pinned.
    std::ofstream(dir_ + "/ports.seen") << c.book;
    PortMap map = Map();
    // 1000 is later than the times in the table, and it is the value looked for in the bookkeeping
    // after Save.
    const auto port = map.PortFor("sim-NEW", 1000, [&](int p) { return c.attached.count(p) > 0; });
    if (c.want == 0) {
      ASSERT_FALSE(port);
      // A refusal has to tell the operator how to get a port back, so the message must hold the
      // command that forgets an entry.
      EXPECT_NE(std::string::npos,
                port.status().message().find("hollowstave ports " + dir_ + " forget ID"))
          << port.status().message();
      continue;
    }
    ASSERT_TRUE(port) << port.status().message();
    EXPECT_EQ(c.want, *port);
    ASSERT_TRUE(map.Save());
    // What the next station reads: the new entry, assigned, the lost one gone.
    const auto s = LoadSettings(fs_, dir_);
    ASSERT_TRUE(s) << s.status().message();
    const auto read = ReadPortMap(fs_, dir_, s->port_map);
    EXPECT_EQ(c.want, read.at("sim-NEW").port);
    EXPECT_TRUE(read.at("sim-NEW").assigned);
    EXPECT_EQ(1000, read.at("sim-NEW").last_seen_ms);
    // The line breaks give the number of entries before the arrival. Two entries with one given up
    // make 2 + 1 - 1 = 2 afterwards; one entry and a free port make 1 + 1 - 0 = 2.
    const auto before = std::count(c.ports, c.ports + std::strlen(c.ports), '\n');
    EXPECT_EQ(static_cast<size_t>(before + 1 - (*c.lost ? 1 : 0)), s->port_map.size()) << Read();
    if (*c.lost) {
      // The entry given up must leave station.ini as well, or two ids would hold the same index
      // and the next load would be refused.
      EXPECT_FALSE(s->port_map.count(c.lost)) << Read();
    }
  }
}

TEST_F(SettingsTest, SeenTerminalsKeepTheirPortsLongest) {
  // Three distinct terminals through two ports: each arrival takes the
  // port of the one not seen for longest, and a return is "seen" again.
  Write("[STATION]\r\nports=2\r\n");
  const auto none = [](int) { return false; };
  {
    PortMap map = Map();
    EXPECT_EQ(1, *map.PortFor("sim-A", 100, none));
    EXPECT_EQ(2, *map.PortFor("sim-B", 200, none));
    // Find also renews the time last seen, from 100 to 300. Without that, sim-A would be the
    // oldest below and sim-C would get port 1 instead of 2.
    EXPECT_EQ(1, *map.Find("sim-A", 300)) << "A left: seen then";
    ASSERT_TRUE(map.Save());
  }
  // Built from the files alone, so the times 300 for sim-A and 200 for sim-B have to come back
  // from ports.seen.
  PortMap map = Map();  // after a restart
  EXPECT_EQ(2, *map.PortFor("sim-C", 400, none)) << "B was seen longest ago";
  // sim-B lost its entry to sim-C and arrives as a new terminal. sim-A, seen at 300, is now older
  // than sim-C at 400, so its port 1 is given again.
  EXPECT_EQ(1, *map.PortFor("sim-B", 500, none));
  ASSERT_TRUE(map.Save());
  const auto s = LoadSettings(fs_, dir_);
  EXPECT_EQ((std::map<std::string, int>{{"sim-B", 1}, {"sim-C", 2}}), s->port_map) << Read();
}

TEST_F(SettingsTest, ForgettingAPortKeepsTheRestOfTheFile) {
  // The initial text ends with an empty [PORTS], so entries can simply be appended to it. The
  // second one is the escaped key of the id sim-B=X.
  const std::string text = InitialSettingsText() + "sim-A=1\r\nsim-B%3DX=2\r\n";
  Write(text);
  // The bookkeeping names a terminal by the same escaped key as [PORTS], which keeps an id with
  // blanks or line breaks in one field of one line.
  std::ofstream(dir_ + "/ports.seen") << "sim-B%3DX 2 5\n";
  // Takes the physical id, not the key: "sim-B=X" has to find the entry "sim-B%3DX".
  ASSERT_TRUE(ForgetPort(fs_, dir_, "sim-B=X"));
  // Compared byte for byte, so the commented-out keys and their meanings must survive the rewrite
  // too.
  EXPECT_EQ(InitialSettingsText() + "sim-A=1\r\n", Read());
  const auto s = LoadSettings(fs_, dir_);
  EXPECT_TRUE(ReadPortMap(fs_, dir_, s->port_map).count("sim-A"));
  // sim-A has no line in ports.seen; an entry missing from the bookkeeping can still be forgotten.
  ASSERT_TRUE(ForgetPort(fs_, dir_, "sim-A"));
  EXPECT_EQ(InitialSettingsText(), Read());
  const Status unknown = ForgetPort(fs_, dir_, "sim-A");
  EXPECT_EQ("\"sim-A\" has no port in " + dir_ + "/station.ini", unknown.message());
}

// A simulated terminal's physical id carries its serial number: device
// text. Every id is one key of [PORTS] and reads back as itself; ids that
// need no escape are keys as they always were.
TEST(PortKeyTest, EveryPhysicalIdRoundTrips) {
  std::string every_byte;
  // The counter is an int because a char type of eight bits cannot reach 256 and the loop would
  // not end.
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // An id and the key expected for it; an empty key means that only the round trip is checked. '%'
  // itself is escaped, or an id holding the text "%3D" would read back as "=". The id with a NUL
  // gives its length, since a plain literal would end at that byte.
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
    // With the letters escaped as well, 'a' becomes "%61"; the inverse is the same and needs no
    // word of which form was used.
    EXPECT_EQ(id, PhysicalIdOfPortKey(PortKey(id, true)));
    for (const std::string& k : {PortKey(id), PortKey(id, true)}) {
      // The length 10 takes the NUL at the end into the set, which a plain literal would leave
      // out.
      EXPECT_EQ(std::string::npos, k.find_first_of(std::string("=;[]\" \t\r\n\0", 10))) << k;
    }
    // With no lower-case letter left, even in the hexadecimal digits, two keys cannot differ only
    // in case.
    EXPECT_EQ(std::string::npos, PortKey(id, true).find_first_of("abcdefghijklmnopqrstuvwxyz"));
  }
  // A key written by hand with a stray '%' keeps it.
  EXPECT_EQ("sim-50%off", PhysicalIdOfPortKey("sim-50%off"));
}

TEST_F(SettingsTest, PortsOfAnySerialHoldAfterARestart) {
  Write("[STATION]\r\nports=16\r\n[PORTS]\r\nsim-OLD1=1\r\n");
  auto s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message();
  PortMap map = Map();
  // Filled with the ports PortFor really gives, so the test depends on their surviving the restart
  // and not on their order.
  std::map<std::string, int> want = {{"sim-OLD1", 1}};
  // sim-abc, sim-ABC and sim-Abc differ only in case and would fall onto one key if saved plainly.
  // With sim-OLD1 the ids make ten, fewer than the 16 ports, so none has to give up its port.
  for (const std::string id : {"sim-TERM=X", "sim-abc", "sim-ABC", "sim-a;b", "sim- lead",
                               "sim-nl\nx=2", "sim-[PORTS]", "usb-3-1", "sim-Abc"}) {
    const auto port = map.PortFor(id, 1, [](int) { return false; });
    ASSERT_TRUE(port) << port.status().message();
    want[id] = *port;
  }
  const Status saved = map.Save();
  ASSERT_TRUE(saved) << saved.message();
  s = LoadSettings(fs_, dir_);
  ASSERT_TRUE(s) << s.status().message() << "\n" << Read();
  // Comparing whole maps catches an id that was lost, one that was misread and two that were
  // merged into one key.
  EXPECT_EQ(want, s->port_map) << Read();
  // The old key is untouched, the new plain ones read as before.
  EXPECT_NE(std::string::npos, Read().find("\r\nsim-OLD1=1\r\n"));
  EXPECT_NE(std::string::npos, Read().find("\r\nusb-3-1=" + std::to_string(want["usb-3-1"])));
  EXPECT_NE(std::string::npos, Read().find("\r\nsim-TERM%3DX=" + std::to_string(want["sim-TERM=X"])));
}

TEST_F(SettingsTest, SecretsAreNamed) {
  const struct {
    const char* text;
    // In the fixed order db, web_token, alert_token, mes_token, whatever the order in the file. A
    // db counts only when its URI carries a password, either after the user or as a password=
    // parameter; an empty token does not count.
    std::vector<std::string> secret;
  } cases[] = {
      {"[STATION]\r\nweb_token=\r\nweb=0.0.0.0:80\r\n", {}},
      {"[STATION]\r\nweb_token=abc\r\n", {"web_token"}},
      {"[STATION]\r\ndb=postgresql://u@h/d\r\n", {}},
      {"[STATION]\r\ndb=postgresql://u:pw@h/d\r\n", {"db"}},
      {"[station]\r\nWEB_TOKEN=t\r\ndb=postgres://h/d?password=pw\r\n", {"db", "web_token"}},
      {"[PORTS]\r\nweb_token=t\r\n", {}},
      {"[STATION]\r\nmes_token=m\r\nalert_token=a\r\n", {"alert_token", "mes_token"}},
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
  // An ASSERT that fails in here leaves only the lambda; the test goes on with the checks after
  // the call.
  const auto save = [&] {
    // Starts from an empty map whatever the file holds, so usb-1-1 is newly given port 1 on each
    // call and Save has an entry to write.
    PortMap map(fs_, dir_, 4, {});
    ASSERT_TRUE(map.PortFor("usb-1-1", 1, [](int) { return false; }).ok());
    const Status saved = map.Save();
    ASSERT_TRUE(saved) << saved.message();
  };
  // No station.ini exists yet, so this Save has to create it, and the mode is the one the station
  // chooses.
  save();
  EXPECT_EQ(std::filesystem::perms(kSettingsFileMode), mode()) << "made by the station";
  for (const unsigned kept : {0600u, 0640u, 0644u}) {
    SCOPED_TRACE(kept);
    Write("[STATION]\r\nweb_token=t\r\n");
    // Set after Write and through chmod, because the mode of a newly created file would depend on
    // the umask.
    ASSERT_EQ(0, ::chmod(path.c_str(), kept));
    save();
    EXPECT_EQ(std::filesystem::perms(kept), mode());
    // Shows that the file was rewritten: Write had just removed the entry, and a Save that did
    // nothing would keep the mode as well.
    EXPECT_NE(std::string::npos, Read().find("usb-1-1=1"));
  }
}

}  // namespace
}  // namespace station
