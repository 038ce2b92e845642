// The dashboard's token and --since readers: what a user types (its address:
// common/web_address_test.cpp).
#include <gtest/gtest.h>

#include "station/web/dashboard.h"
#include "station/records/records_query.h"

namespace station {
namespace {

TEST(WebToken, OnlyLoopbackGoesWithoutOneAndTheWholeTokenMustMatch) {
  EXPECT_FALSE(WebHostNeedsToken("127.0.0.1"));
  EXPECT_FALSE(WebHostNeedsToken("::1"));
  EXPECT_FALSE(WebHostNeedsToken("localhost"));
  EXPECT_TRUE(WebHostNeedsToken("127.0.0.2"));
  EXPECT_TRUE(WebHostNeedsToken("0.0.0.0"));
  EXPECT_TRUE(WebHostNeedsToken("::"));

  EXPECT_TRUE(TokenMatches("abc123", "abc123"));
  for (const char* wrong : {"", "abc12", "abc1234", "abc124", "ABC123", "xbc123"}) {
    EXPECT_FALSE(TokenMatches("abc123", wrong)) << wrong;
  }
  // No token configured matches nothing, not even an empty one.
  EXPECT_FALSE(TokenMatches("", ""));
  EXPECT_FALSE(TokenMatches("abc", std::string("abc\0", 4)));
}

TEST(Since, ReadsDatesAndSpansAndRefusesWhatWouldOverflow) {
  const int64_t now = 1'797'330'000'000;
  EXPECT_EQ(now - 90 * 60000, ParseSince("90m", now));
  EXPECT_EQ(now - 2 * 86400000LL, ParseSince("2d", now));
  EXPECT_EQ(int64_t{1797292800000}, ParseSince("2026-12-15", now));
  EXPECT_EQ(int64_t{1797327000000}, ParseSince("2026-12-15T09:30", now));
  for (const char* bad : {"", "m", "90", "90w", "2026-12-1", "yesterday", "99999999999999999999h",
                          "2026-12-15T09:30:00X"}) {
    EXPECT_FALSE(ParseSince(bad, now)) << bad;
  }
}

}  // namespace
}  // namespace station
