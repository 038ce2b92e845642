// The JSON lines hs-station prints.
#include "tools/station/json_line_printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace station {
namespace {

// Checks the exact text of the printer's output, first the escaping alone and then whole message
// records written to a temporary file and read back. Any change to field order, spacing or escapes
// fails here, as readers of the lines may depend on them.
TEST(JsonLinePrinterTest, StringsKeepEveryByteRecoverable) {
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"Hollowstave|3|data size too large", "\"Hollowstave|3|data size too large\""},
      {"", "\"\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {std::string("n\0l\n\t\x7f", 6), "\"n\\u0000l\\u000a\\u0009\\u007f\""},
      {"\xe4\xb8\x8b\xff", "\"\\u00e4\\u00b8\\u008b\\u00ff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, JsonString(c.bytes));
  }
}

TEST(JsonLinePrinterTest, RecordLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  JsonLinePrinter printer(out);
  // The 42 microseconds make the leading zeros of the fraction part of the test.
  const WallClock::time_point at{std::chrono::microseconds(1700000000000042)};
  // Without a text the record has to end after "lparam"; the next packet's text is 29 bytes long,
  // which "cbdata" must show.
  platform::station_wire::Packet post{1138, 3, 1002, 0, std::nullopt};
  platform::station_wire::Packet text{74, 99, 0, 0, std::string("Hollowstave|12|remote failure")};
  printer.OnMessage(1, at, post);
  printer.OnMessage(2, at, text);
  std::rewind(out);
  char line[256];
  ASSERT_NE(nullptr, std::fgets(line, sizeof(line), out));
  EXPECT_STREQ("{\"time\":1700000000.000042,\"conn\":1,\"msg\":1138,\"wparam\":3,\"lparam\":1002}\n",
               line);
  ASSERT_NE(nullptr, std::fgets(line, sizeof(line), out));
  EXPECT_STREQ(
      "{\"time\":1700000000.000042,\"conn\":2,\"msg\":74,\"wparam\":99,\"lparam\":0,"
      "\"dwdata\":0,\"cbdata\":29,\"text\":\"Hollowstave|12|remote failure\"}\n",
      line);
  std::fclose(out);
}

}  // namespace
}  // namespace station
