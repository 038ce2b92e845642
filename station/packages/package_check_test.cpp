// The description checks a package must pass before it is installed, and
// the rule that keeps image paths inside their slot.
#include "station/packages/package_check.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "worker/package_rules.h"

namespace station {
namespace {

using ::platform::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A description that passes: two groups over three records, one image in a
// subfolder named with a backslash as Windows packages do.
std::string Description(const std::string& group0_extra = "", const std::string& tail = "") {
  // The pieces are joined so that `group0_extra` falls inside [GROUP0], ahead of the [GROUP1]
  // header, and `tail` follows the last file record.
  return "[GROUPCOUNT]\r\ncount=2\r\n"
         "[GROUP0]\r\nver=M50*V2\r\ncount=2\r\nboot=1\r\nFILE0=boot.img\r\nFILE1=img\\sys.img\r\n" +
         group0_extra +
         "[GROUP1]\r\nver=M60*V1\r\ncount=1\r\nFILE0=boot.img\r\n"
         "[FILECOUNT]\r\ncount=3\r\n"
         "[FILE0]\r\nsector=boot\r\nfullname=boot.img\r\n"
         "[FILE1]\r\nsector=system\r\nfullname=img\\sys.img\r\n"
         "[FILE2]\r\nsector=unused\r\nfullname=unused.img\r\n" +
         tail + "[VERSION]\r\nPACKNAME=FW_M50_V2.zip\r\n";
}

// Puts `description` in a fresh folder holding just the two images its groups name. The backslash
// name img\sys.img has to be found as img/sys.img here, which is what the MapPath call in the
// check is for.
std::vector<std::string> Check(const std::string& description) {
  ScratchDir dir;
  dir.Write("newconfig.ini", description);
  dir.Write("boot.img", "b");
  dir.Write("img/sys.img", "s");
  return CheckPackageDescription(FileSystem::Default(), dir.path());
}

// The baseline for the cases of NamesEachProblem: each edits this text once, so it must raise no
// problem of its own.
TEST(CheckPackageDescription, AcceptsAUsableDescription) {
  // An unreferenced record's image may be absent: no group flashes it.
  EXPECT_THAT(Check(Description()), ElementsAre());
}

TEST(CheckPackageDescription, NamesEachProblem) {
  // Edits a copy, at the first match only, so a pattern needs enough context to pick its section.
  // A pattern that isn't found makes `replace` throw std::out_of_range, so a stale case can't
  // quietly test the good text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string good = Description();
  // `problem` is part of the first problem expected; empty means none at all.
  const struct {
    std::string description;
    std::string problem;
  } cases[] = {
      {replace(good, "[GROUPCOUNT]\r\ncount=2", "[GROUPCOUNT]\r\ncount=1001"),
       "[GROUPCOUNT] count is 1001; a package holds 1 to 1000 groups"},
      {replace(good, "[FILECOUNT]\r\ncount=3", "[FILECOUNT]\r\ncount=0"),
       "[FILECOUNT] count is 0"},
      {replace(good, "[FILECOUNT]\r\ncount=3", "[FILECOUNT]\r\ncount=20001"),
       "[FILECOUNT] count is 20001"},
      {replace(good, "ver=M60*V1\r\ncount=1", "ver=M60*V1\r\ncount=0"),
       "[GROUP1] count is 0; a group lists 1 to 20 files"},
      {replace(good, "ver=M50*V2\r\ncount=2", "ver=M50*V2\r\ncount=3"),
       "[GROUP0] FILE2 is missing or empty"},
      {replace(good, "FILE0=boot.img\r\nFILE1", "FILE0=nothing.img\r\nFILE1"),
       "[GROUP0] FILE0 \"nothing.img\" has no [FILEn] record"},
      {replace(good, "fullname=boot.img", "fullname=boot.img\r\nfullnamx=1"),
       ""},  // an unknown key is no problem
      {replace(good, "sector=system\r\nfullname=img\\sys.img\r\n", "sector=system\r\n"),
       "[FILE1] has no fullname"},
      {replace(good, "sector=unused\r\n", ""), "[FILE2] has no sector"},
      {replace(good, "sector=unused", "sector="), "[FILE2] has no sector"},
      {replace(good, "sector=boot", "sector=bo\x01ot"),
       "[FILE0] sector \"bo\x01ot\" holds '*', '|' or a control character"},
      {replace(good, "fullname=unused.img", "fullname=C:\\unused.img"),
       "[FILE2] fullname \"C:\\unused.img\" leaves the package folder"},
      {replace(good, "fullname=unused.img", "fullname=" + std::string(300, 'u')),
       "[FILE2] fullname is longer than 255 characters"},
      {replace(good, "FILE0=boot.img\r\n[FILECOUNT]", "FILE0=" + std::string(256, 'g') +
                                                         "\r\n[FILECOUNT]"),
       "[GROUP1] FILE0 is longer than 255 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const std::vector<std::string> problems = Check(c.description);
    if (c.problem.empty()) {
      EXPECT_THAT(problems, ElementsAre());
    } else {
      // Stops the test before `problems[0]` would read an empty vector.
      ASSERT_FALSE(problems.empty());
      // One edit can raise several problems, so the order of the checks matters: counts, group
      // keys, file records, then group files. With a group count of 1001, the absent groups from
      // [GROUP2] on are reported too, but after the count itself.
      EXPECT_THAT(problems[0], HasSubstr(c.problem));
    }
  }
}

TEST(CheckPackageDescription, ReportsTwentyProblemsAndCountsTheRest) {
  // Each group yields exactly one problem, its file without a record; a missing `ver` is not
  // reported.
  std::string groups = "[GROUPCOUNT]\r\ncount=25\r\n";
  for (int g = 0; g < 25; ++g) {
    groups += "[GROUP" + std::to_string(g) + "]\r\ncount=1\r\nFILE0=g" + std::to_string(g) +
              ".img\r\n";
  }
  ScratchDir dir;
  // One valid record keeps the file count and the record checks silent, so the total stays at 25.
  dir.Write("newconfig.ini", groups + "[FILECOUNT]\r\ncount=1\r\n"
                                      "[FILE0]\r\nsector=boot\r\nfullname=boot.img\r\n");
  const std::vector<std::string> problems =
      CheckPackageDescription(FileSystem::Default(), dir.path());
  // 25 problems: the first 20 are kept, the other 5 only counted, and the closing line makes 21.
  ASSERT_EQ(21u, problems.size());
  EXPECT_EQ("[GROUP0] FILE0 \"g0.img\" has no [FILEn] record", problems[0]);
  EXPECT_EQ("... and 5 more problems", problems[20]);
}

TEST(IsSlotRelativePath, KeepsNamesInsideTheSlot) {
  // Dots matter only as a whole path component, so "a..b", "..x" and "x.." pass.
  for (const char* inside : {"boot.img", "img\\boot.img", "img/boot.img", "a..b", "..x",
                             "x..", "a/b/c"}) {
    EXPECT_TRUE(worker::IsSlotRelativePath(inside)) << inside;
  }
  // Both separators count, and an empty or "." component is refused even where the path would stay
  // inside, as in "a//b", "a/" and "./a". A drive prefix is refused with or without a separator
  // after it.
  for (const char* outside : {"", "..", "../x", "..\\x", "a/../../x", "/abs", "\\abs",
                              "C:\\x", "c:x", "a//b", "a/", "./a", "a/./b", "a\\.."}) {
    EXPECT_FALSE(worker::IsSlotRelativePath(outside)) << outside;
  }
}

}  // namespace
}  // namespace station
