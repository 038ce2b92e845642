// Options, config files and fault descriptions: what is accepted, what it
// means, and the whole error text of what is refused.
#include "tools/devsim/device_config.h"

#include <gtest/gtest.h>

#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Loads one file that mixes many accepted line forms, adds --tcp=0 on the command line, then
// checks the parsed fields and the variables that result.
TEST(DeviceConfigTest, ConfigFileSetsTheSameOptionsAsTheCommandLine) {
  TempDir dir;
  // The first line ends in CRLF and the others in LF. "serial" has several blanks before its
  // value, and the values of var, fault and hub contain blanks that must survive.
  WriteFile(dir / "device.conf",
            "# a terminal that reports its own limit\r\n"
            "\n"
            "serial   TERM01\n"
            "vid 2AB\n"
            "max-download 0x100000\n"
            "var version=1.2.3 A B\n"
            "var-info product=probing\n"
            "var-fail secure=\n"
            "unset max-download-size\n"
            "fault fail flash:system* n=2 at=reply value=partition locked\n"
            "link-rate 40M\n"
            "link-latency 125\n"
            "flash-rate 30000000\n"
            "hub line 1/../x\n"
            "discard\n");
  DeviceOptions o;
  std::string error;
  bool help = false;
  // Uses both spellings, "--name value" and "--name=value". ASSERT stops the test here, because
  // the checks below mean nothing after a failed parse.
  ASSERT_TRUE(ParseCommandLine(o, {"--config", dir / "device.conf", "--tcp=0"}, &help, &error))
      << error;
  EXPECT_EQ("TERM01", o.serial);
  EXPECT_EQ(0x2ab, o.vendor_id);
  EXPECT_EQ(0x100000u, o.download_limit);
  EXPECT_TRUE(o.discard);
  EXPECT_EQ(0, o.tcp_port);
  // operator[] adds a missing name to this map, so the removed max-download-size is tested with
  // count() instead.
  auto vars = EffectiveVariables(o);
  EXPECT_EQ("1.2.3 A B", vars["version"].text);
  EXPECT_EQ(std::vector<std::string>{"probing"}, vars["product"].info);
  EXPECT_EQ("hollowstave-sim", vars["product"].text);  // INFO alone keeps the answer
  EXPECT_TRUE(vars["secure"].fail);
  EXPECT_EQ("TERM01", vars["serialno"].text);
  EXPECT_EQ(0u, vars.count("max-download-size"));
  // ASSERT, since faults[0] below needs an element.
  ASSERT_EQ(1u, o.faults.size());
  const Fault& f = o.faults[0];
  EXPECT_EQ(FaultKind::kFail, f.kind);
  // The '*' has moved out of the pattern and into `prefix`.
  EXPECT_EQ("flash:system", f.pattern);
  EXPECT_TRUE(f.prefix);
  EXPECT_EQ(2, f.occurrence);
  EXPECT_EQ("partition locked", f.value);
  // The M suffix is decimal: 40M is 40,000,000 and not 40 times 2^20.
  EXPECT_EQ(40e6, o.link.rate);
  EXPECT_EQ(125, o.link.latency_us);
  EXPECT_EQ(30e6, o.link.write_rate);
  EXPECT_EQ("line 1/../x", o.link.hub);
}

// Each bad line must yield the path, the line number and the full message. The list mixes refusals
// made by LoadConfigFile itself, such as a missing value, with those passed up from ApplyOption.
TEST(DeviceConfigTest, RefusedConfigLinesNameFileAndLine) {
  TempDir dir;
  struct Case {
    const char* line;
    // The part of the message after the path and line number.
    const char* error;
  } cases[] = {
      {"colour blue", "unknown option 'colour'"},
      {"serial", "'serial' needs a value"},
      {"discard yes", "'discard' takes no value"},
      {"var version", "expected NAME=TEXT, got 'version'"},
      {"var =x", "expected NAME=TEXT, got '=x'"},
      {"var product=0123456789012345678901234567890123456789012345678901234567890",
       "text of 'product' is longer than 60 bytes"},
      {"vid 12345", "--vid takes up to four hexadecimal digits"},
      {"max-download 0x100000000", "--max-download takes a byte count below 4 GiB"},
      {"max-download -1", "--max-download takes a byte count below 4 GiB"},
      {"tcp 70000", "--tcp takes a port number (0 for any)"},
      {"config other.conf", "a config file cannot include another"},
      {"link-rate 0", "--link-rate takes bytes per second, e.g. 40M"},
      {"link-rate 40 MB", "--link-rate takes bytes per second, e.g. 40M"},
      {"flash-rate fast", "--flash-rate takes bytes per second, e.g. 30M"},
      {"link-latency -5", "--link-latency takes microseconds"},
      {"hub", "'hub' needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The comment line in front puts the bad line second, which shows that skipped lines are
    // counted.
    WriteFile(dir / "bad.conf", std::string("# ok\n") + c.line + "\n");
    // Fresh options for each case, so nothing carries over from one line to the next.
    DeviceOptions o;
    std::string error;
    EXPECT_FALSE(LoadConfigFile(o, dir / "bad.conf", &error));
    EXPECT_EQ(dir / "bad.conf" + ":2: " + c.error, error);
  }
}

// The accepted specs include two edges: 0 bytes for cut, and exactly 4 bytes, "ABCD", for unknown.
// For the refused ones the message must quote the whole spec before the reason.
TEST(DeviceConfigTest, FaultDescriptions) {
  struct Case {
    const char* spec;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"silence reboot", nullptr},
      {"hangup getvar:* value=250", nullptr},
      {"cut download:* n=* value=0", nullptr},
      {"unknown flash:boot value=ABCD", nullptr},
      {"explode reboot", "fault 'explode reboot': unknown kind 'explode'"},
      {"fail", "fault 'fail': expected KIND PATTERN [n=N] [at=STAGE] [value=TEXT]"},
      {"fail reboot n=0", "fault 'fail reboot n=0': cannot read 'n=0'"},
      {"fail reboot when=now", "fault 'fail reboot when=now': cannot read 'when=now'"},
      {"hangup reboot", "fault 'hangup reboot': fault needs value=<number>"},
      {"cut download:* value=lots", "fault 'cut download:* value=lots': fault needs value=<number>"},
      {"cut download:* at=final value=1",
       "fault 'cut download:* at=final value=1': this kind acts on the reply to a download"},
      {"short reboot value=OKAY", "fault 'short reboot value=OKAY': a short status has under 4 bytes"},
      {"unknown reboot value=NO", "fault 'unknown reboot value=NO': an unknown status packet has 4 to 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    std::string error;
    auto f = ParseFault(c.spec, &error);
    // Compares two booleans, so a wrong acceptance fails the test just as a wrong refusal does.
    EXPECT_EQ(c.error == nullptr, f.has_value());
    if (c.error) {
      EXPECT_EQ(c.error, error);
    }
  }
}

// A null `error` does not mean accepted here: every case is refused, and null stands for the
// serial message. The first serial is valid, so that case gets past the serial check and fails for
// want of storage.
TEST(DeviceConfigTest, OptionsThatCannotMakeADevice) {
  struct Case {
    const char* serial;
    bool discard;
    const char* error;
  } cases[] = {
      {"OK-1.2_x", false, "give --partitions DIR, or --discard to store nothing"},
      {"a/b", true, nullptr},
      {"..", true, nullptr},
      {"with blank", true, nullptr},
      {"x#y", true, nullptr},
      {"", true, nullptr},
      {"0123456789012345678901234567890123456789012345678901234567890", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    DeviceOptions o;
    o.serial = c.serial;
    // True in the serial cases, so that a missing partitions directory cannot be the reason for
    // the refusal.
    o.discard = c.discard;
    std::string error;
    EXPECT_FALSE(ValidateOptions(o, &error));
    if (c.error) {
      EXPECT_EQ(c.error, error);
    } else {
      // That message quotes the serial, so only its fixed part is searched for.
      EXPECT_NE(std::string::npos, error.find("must be 1 to 60 printable characters"));
    }
  }
}

// A hub shares a link, so it needs one, and keeps its bus in the device
// directory.
TEST(DeviceConfigTest, HubNeedsALinkAndADeviceDirectory) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  };
  // Either link option is enough for a hub, while --flash-rate alone is not. The last case has a
  // link but no --device-dir, so it gets as far as the directory check.
  const Case cases[] = {
      {{"--hub", "A", "--link-rate", "40M", "--device-dir", "/d"}, nullptr},
      {{"--hub", "A", "--link-latency", "125", "--device-dir", "/d"}, nullptr},
      {{"--hub", "A", "--flash-rate", "30M", "--device-dir", "/d"},
       "--hub needs --link-rate or --link-latency: the hub shares the link"},
      {{"--hub", "A", "--link-rate", "40M"},
       "--hub needs a device directory, where the hub's bus is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    DeviceOptions o;
    // ValidateOptions checks storage before the hub, so without this its storage message would
    // hide the hub ones.
    o.discard = true;
    std::string error;
    bool help = false;
    // && skips validation after a failed parse, so `error` holds the message of the step that
    // failed.
    const bool ok = ParseCommandLine(o, c.args, &help, &error) && ValidateOptions(o, &error);
    EXPECT_EQ(c.error == nullptr, ok) << error;
    if (c.error) {
      EXPECT_EQ(c.error, error);
    }
  }
}

// --serial-bytes gives a terminal any serial a real one may report, so
// that the station and the worker are tested with it; only what the
// device directory cannot hold is refused.
TEST(DeviceConfigTest, SerialsOfAnyBytes) {
  struct Case {
    std::vector<std::string> args;
    const char* serial;  // nullptr: refused
  };
  // NAME_MAX, 255, less the 10 characters of "vvvv_pppp_" gives 245; the case with one more byte
  // is refused.
  const std::string longest(245, 'L');
  // Refusals come from two steps: "50%" fails while the option is parsed, but "..%2F" is decoded
  // and then fails in ValidateOptions. "a%2Fb" passes because --no-socket means the serial names
  // no file. In the last case --serial brings the strict rules back, and they refuse the blank.
  const Case cases[] = {
      {{"--serial-bytes", "VICTIM%2C0%2C1%2C9"}, "VICTIM,0,1,9"},
      {{"--serial-bytes", "TERM%3DX"}, "TERM=X"},
      {{"--serial-bytes", "a%20b#c@d%09%0A%FF"}, "a b#c@d\t\n\xff"},
      {{"--serial-bytes", "..%2F"}, nullptr},  // a '/' cannot name a socket
      {{"--serial-bytes", "a%2Fb", "--no-socket", "--tcp", "0"}, "a/b"},
      {{"--serial-bytes", "%00"}, nullptr},
      {{"--serial-bytes", "50%"}, nullptr},  // a '%' starts an escape
      {{"--serial-bytes", ""}, nullptr},
      {{"--serial-bytes", longest}, longest.c_str()},
      {{"--serial-bytes", longest + "L"}, nullptr},  // the socket name would pass NAME_MAX
      {{"--serial-bytes", "with%20blank", "--serial", "with blank"}, nullptr},  // the last wins
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the trace of the very long serials readable.
    SCOPED_TRACE(c.args[1].substr(0, 40));
    DeviceOptions o;
    o.discard = true;
    std::string error;
    bool help = false;
    const bool ok = ParseCommandLine(o, c.args, &help, &error) && ValidateOptions(o, &error);
    EXPECT_EQ(c.serial != nullptr, ok) << error;
    // A refused serial leaves nothing more to compare.
    if (!ok) continue;
    EXPECT_EQ(c.serial, o.serial);
    // serialno answers in one status packet: at most 60 bytes of it.
    EXPECT_EQ(o.serial.substr(0, 60), EffectiveVariables(o)["serialno"].text);
  }
}

}  // namespace
}  // namespace devsim
