// The dashboard's address and the token rule, as `run --web`, station.ini's
// web= and doctor all read them.
#include "station/common/web_address.h"

#include <gtest/gtest.h>

#include "station/common/decimal.h"

namespace station {
namespace {

TEST(WebAddress, ReadsAHostAloneAndBracketsIPv6InTheUrlForm) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* shown;  // with the instance's port, as the URL shows it
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8123"},
      {"localhost", "localhost", "localhost:8123"},
      {"::1", "::1", "[::1]:8123"},
      {"[::1]", "::1", "[::1]:8123"},
      {"::", "::", "[::]:8123"},
      {"fe80::1%eth0", "fe80::1%eth0", "[fe80::1%eth0]:8123"},
      {"", nullptr, nullptr},
      {"[]", nullptr, nullptr},
      {"[::1", nullptr, nullptr},
      {"127.0.0.1:8080", nullptr, nullptr},  // a port is not a host's
      {"[::1]:8080", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto host = ParseWebHost(c.text);
    if (!c.host) {
      EXPECT_FALSE(host.ok());
      continue;
    }
    ASSERT_TRUE(host.ok()) << host.status().message();
    EXPECT_EQ(c.host, *host);
    EXPECT_EQ(c.shown, (WebAddress{*host, 8123}).ToString());
  }
}

TEST(WebAddress, ReadsHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      // IPv4, names, IPv6 in brackets; port 0 takes any free port.
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"localhost:65535", "localhost", 65535},
      {"station3.line.example:80", "station3.line.example", 80},
      {"[::1]:9000", "::1", 9000},
      {"[::]:0", "::", 0},
      {"[fe80::1%eth0]:8080", "fe80::1%eth0", 8080},
      {"127.0.0.1:00080", "127.0.0.1", 80},
      // No port, no host, no colon.
      {"127.0.0.1", nullptr, 0},
      {"8080", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":8080", nullptr, 0},
      {"[]:8080", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"", nullptr, 0},
      // Ports out of range or not plain digits.
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:123456", nullptr, 0},
      {"127.0.0.1:000080", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      // IPv6 without brackets: its last group would pass for the port.
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"[::1:80", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseWebAddress(c.text);
    if (!c.host) {
      EXPECT_FALSE(parsed.ok());
      EXPECT_FALSE(parsed.status().message().empty());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ((WebAddress{c.host, c.port}), *parsed);
  }
}

TEST(WebAddress, IsWrittenAsItIsRead) {
  for (const char* text : {"127.0.0.1:8080", "[::1]:0", "localhost:65535"}) {
    const auto parsed = ParseWebAddress(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(text, parsed->ToString());
  }
}

TEST(WebAddress, AnAddressBeyondThisMachineNeedsAToken) {
  for (const char* text : {"127.0.0.1:80", "[::1]:80", "localhost:80"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(CheckWebAccess(*ParseWebAddress(text), "").ok());
  }
  for (const char* text : {"127.0.0.2:80", "0.0.0.0:80", "[::]:80", "station3:80"}) {
    SCOPED_TRACE(text);
    const Status refused = CheckWebAccess(*ParseWebAddress(text), "");
    EXPECT_NE(std::string::npos, refused.message().find("web_token")) << refused.message();
    EXPECT_TRUE(CheckWebAccess(*ParseWebAddress(text), "a-token").ok());
  }
}

TEST(DecimalIn, TakesPlainDigitsInRangeOnly) {
  struct Case {
    const char* text;
    int low, high;
    std::optional<int> want;
  } cases[] = {
      {"0", 0, 65535, 0},       {"65535", 0, 65535, 65535},
      {"00001", 1, 10000, 1},   {"10000", 1, 10000, 10000},
      {"0", 1, 10000, {}},      {"10001", 1, 10000, {}},
      {"000001", 1, 10000, {}}, {"", 0, 9, {}},
      {"-1", 0, 9, {}},         {"+1", 0, 9, {}},
      {" 1", 0, 9, {}},         {"1 ", 0, 9, {}},
      {"1e3", 0, 9999, {}},     {"99999", 0, 65535, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, ParseDecimalIn(c.text, c.low, c.high));
  }
}

// A service-run station's dashboard port follows the directory's last name
// alone, whatever leads to it, and stays in its range.
TEST(WebAddressTest, InstancePortIsFixedByTheDirectorysName) {
  const int line3 = InstanceWebPort("/var/lib/hollowstave/line3");
  EXPECT_EQ(line3, InstanceWebPort("/srv/elsewhere/line3/"));
  EXPECT_EQ(line3, InstanceWebPort("line3"));
  EXPECT_NE(line3, InstanceWebPort("/var/lib/hollowstave/line4"));
  for (const char* dir : {"/var/lib/hollowstave/line3", "/", "", "a"}) {
    EXPECT_GE(InstanceWebPort(dir), 8000) << dir;
    EXPECT_LE(InstanceWebPort(dir), 8999) << dir;
  }
}

}  // namespace
}  // namespace station
