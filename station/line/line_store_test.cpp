// Which package of the line's set a station installs: the rows whose
// caption pattern matches it, the latest per slot.
#include "station/line/line_store.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(LineSetTest, AStationGetsTheLatestMatchingRowOfEachSlot) {
  const std::vector<SetEntry> set = {
      {1, "*", "all-1", 10},
      {1, "Line A*", "a-1", 20},
      {2, "Line B*", "b-2", 30},
      {0, "*", "all-0", 40},
      {0, "Line A 2", "a2-0", 5},  // older than "*": loses
      {3, "[LM]ine A ?", "glob-3", 50},
  };
  const struct {
    const char* caption;
    StationSet want;
  } cases[] = {
      {"Line A 1", {{0, "all-0"}, {1, "a-1"}, {3, "glob-3"}}},
      {"Line A 2", {{0, "all-0"}, {1, "a-1"}, {3, "glob-3"}}},
      {"Line B 1", {{0, "all-0"}, {1, "all-1"}, {2, "b-2"}}},
      {"Line A 10", {{0, "all-0"}, {1, "a-1"}}},
      {"", {{0, "all-0"}, {1, "all-1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, SetFor(set, c.caption)) << c.caption;
}

TEST(LineSetTest, TheDigestNamesSlotsAndPackagesAndNothingIsEmpty) {
  EXPECT_EQ("", SetDigest({}));
  const std::string one = SetDigest({{1, "aa"}});
  EXPECT_EQ(64u, one.size());
  EXPECT_NE(one, SetDigest({{2, "aa"}}));
  EXPECT_NE(one, SetDigest({{1, "ab"}}));
  EXPECT_EQ(SetDigest({{1, "aa"}, {2, "bb"}}), SetDigest({{2, "bb"}, {1, "aa"}}));
}

}  // namespace
}  // namespace station
