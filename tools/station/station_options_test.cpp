// hs-station's command line.
#include "tools/station/station_options.h"

#include <gtest/gtest.h>

namespace station {
namespace {

// Drives ParseOptions with complete command lines and compares the resulting options or the exact
// error text. The valid lines cover each option once and then the defaults; the bad ones each
// break a single rule, so a failure points at one check.
TEST(StationOptionsTest, ValidLines) {
  std::string error;
  auto o = ParseOptions({"--caption", "Down load/站", "--output", "out.jsonl", "--dir", "/d",
                         "--answer", "-7", "--answer-delay", "250", "--exit-after", "3"},
                        &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ("Down load/站", o->caption);
  EXPECT_EQ("out.jsonl", o->output);
  EXPECT_EQ("/d", o->directory);
  EXPECT_EQ(-7, o->answer);
  EXPECT_EQ(250u, o->answer_delay_ms);
  EXPECT_FALSE(o->hang);
  // value_or makes a missing limit fail the comparison instead of reading an empty optional.
  EXPECT_EQ(3u, o->exit_after_s.value_or(0));

  // An empty caption counts as given, and the options left out must keep their defaults.
  o = ParseOptions({"--caption", "", "--hang"}, &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ("", o->caption);
  EXPECT_TRUE(o->hang);
  EXPECT_EQ(1, o->answer);
  EXPECT_FALSE(o->exit_after_s);
}

// The 256-byte caption is one over the limit, and "3s" shows that a number with a tail is not cut
// short but refused.
TEST(StationOptionsTest, BadLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "--caption is required"},
      {{"--caption"}, "--caption: missing value"},
      {{"--caption", "c", "--bogus"}, "--bogus: unknown option"},
      {{"--caption", "c", "--answer-delay", "-1"}, "--answer-delay: not a number: \"-1\""},
      {{"--caption", "c", "--exit-after", "3s"}, "--exit-after: not a number: \"3s\""},
      {{"--caption", "c", "--answer", ""}, "--answer: not a number: \"\""},
      {{"--caption", std::string(256, 'c')}, "--caption: longer than 255 bytes"},
      {{"--caption", "c", "--hang", "--answer-delay", "5"},
       "--hang and --answer-delay exclude each other"},
  };
  // The trace names the expected message, which tells the cases apart when one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_FALSE(ParseOptions(c.args, &error));
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
}  // namespace station
