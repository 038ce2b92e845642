// INI semantics of the profile reader and writer, on in-memory text.
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <climits>

namespace platform {
namespace {

// Runs the profile parser and updater on strings held in memory. The lookup tests parse one text
// and probe it with names whose case differs from the text, and a large generated text does the
// same to the index of sections and keys. The update test compares the whole resulting text and
// then parses it again, which holds writer and reader to the same rules. Byte-order marks and
// decimal conversion have tables of their own.
TEST(ProfileTest, LookupRules) {
  // One text carries all the rules, so the lines also show that they do not disturb each other.
  // "PARA" / "late" must miss: the key stands in the second section of that name, and the first
  // one, [Para], already owns it.
  const Profile p = Profile::Parse(
      "top=ignored before any section\r\n"
      "[Para]\r\n"
      "  Caption  =  Station One  \r\n"
      "caption=second key of the same name loses\r\n"
      "; comment=not a key\r\n"
      "quoted=\"  kept blanks  \"\r\n"
      "single='x'\r\n"
      "mismatched=\"x'\r\n"
      "lonequote=\"\r\n"
      "noequals line\r\n"
      "empty=\r\n"
      "eq=a=b\r\n"
      "[ other ]\n"
      "lf=unix line\n"
      "[PARA]\r\n"
      "late=second section of the same name is not read\r\n");
  struct Case {
    const char* section;
    const char* key;
    // nullopt means missing, which is not the same as empty: "empty=" is found and reads as "".
    std::optional<std::string> want;
  } cases[] = {
      {"PARA", "caption", "Station One"},
      {"para", "CAPTION", "Station One"},
      {"PARA", "quoted", "  kept blanks  "},
      {"PARA", "single", "x"},
      {"PARA", "mismatched", "\"x'"},
      {"PARA", "lonequote", "\""},
      {"PARA", "empty", ""},
      {"PARA", "eq", "a=b"},
      {"PARA", "; comment", std::nullopt},
      {"PARA", "noequals line", std::nullopt},
      {"PARA", "late", std::nullopt},
      {"PARA", "top", std::nullopt},
      {"Other", "lf", "unix line"},
      {"missing", "caption", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(c.want, p.Find(c.section, c.key));
  }
}

TEST(ProfileTest, ByteOrderMarks) {
  const std::string bom = "\xEF\xBB\xBF";
  // Common Windows editors start a UTF-8 file with a mark; the first
  // section must not hide behind it.
  EXPECT_EQ("3", Profile::Parse(bom + "[GROUPCOUNT]\r\ncount=3\r\n").Find("GROUPCOUNT", "count"));
  // The second mark stays part of the first line, so that line does not begin with "[" and opens
  // no section; "k=v" then counts as a line before any section and is ignored.
  EXPECT_EQ(std::nullopt, Profile::Parse(bom + bom + "[s]\r\nk=v\r\n").Find("s", "k"))
      << "only one mark, at the very start, is skipped";
  // If the updater took the mark for part of the first line it would not find [s] and would append
  // a second one.
  EXPECT_EQ(bom + "[s]\r\nk=2\r\n", UpdateProfileText(bom + "[s]\r\nk=1\r\n", "s", "k", "2"));
  EXPECT_EQ(bom + "[s]\r\nk=v\r\n", UpdateProfileText(bom, "s", "k", "v"));

  struct Case {
    std::string text;
    // Both bytes must stand at the very start: a lone FF, or FF FE after other text, is no mark.
    bool utf16;
  } cases[] = {
      {"\xFF\xFE[\0s\0]\0", true}, {"\xFE\xFF\0[\0s\0]", true}, {bom + "[s]", false},
      {"\xFF", false},             {"[s]\xFF\xFE", false},       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.utf16, StartsWithUtf16Bom(c.text));
  }
}

TEST(ProfileTest, LargeFilesKeepTheLookupRules) {
  // Many sections, one of them with many keys, names in mixed case, and a
  // later duplicate of every name: the index finds the first of each.
  std::string text = "[Big]\r\n";
  for (int k = 0; k < 3000; ++k) text += "Key" + std::to_string(k) + "=b" + std::to_string(k) + "\r\n";
  // The same 3000 names again in capitals and in the same section, so a lookup that returns "late"
  // has taken a duplicate over the first key.
  for (int k = 0; k < 3000; ++k) text += "KEY" + std::to_string(k) + "=late\r\n";
  for (int s = 0; s < 5000; ++s) {
    // Each of these sections also repeats its one key in capitals, so the rule is tried in small
    // key tables as well as in the big one.
    text += "[File" + std::to_string(s) + "]\r\nsector=p" + std::to_string(s) + "\r\nSECTOR=x\r\n";
  }
  // [FILE7] comes after [File7] and must lose to it: the lookup below wants "p7", not "late".
  for (int s = 0; s < 5000; ++s) text += "[FILE" + std::to_string(s) + "]\r\nsector=late\r\n";
  const Profile p = Profile::ParseOwned(std::move(text));
  for (int k = 0; k < 3000; ++k) {
    ASSERT_EQ("b" + std::to_string(k), p.Find("BIG", "key" + std::to_string(k))) << k;
  }
  for (int s = 0; s < 5000; ++s) {
    // The name is asked for with blanks around it and in lower case: " file7 " must still find
    // [File7], so a lookup trims its section name as well as ignoring case.
    ASSERT_EQ("p" + std::to_string(s), p.Find(" file" + std::to_string(s) + " ", "Sector")) << s;
  }
  // One past the last key, then one past the last section: the search for an absent name has to
  // end, and must not settle for a neighbour in the table.
  EXPECT_EQ(std::nullopt, p.Find("big", "key3000"));
  EXPECT_EQ(std::nullopt, p.Find("file5000", "sector"));
}

TEST(ProfileTest, ParseDecimal) {
  struct Case {
    const char* text;
    // Reading stops at the first non-digit, so "0x10" gives 0. The int limits appear both as exact
    // values and as results of saturation; the magnitude of INT_MIN, 2147483648, does not itself
    // fit an int.
    int want;
  } cases[] = {
      {"42", 42},        {"  -7", -7},         {"+3", 3},          {"12abc", 12},
      {"abc", 0},        {"", 0},              {"-", 0},           {"0x10", 0},
      {"007", 7},        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, ParseDecimal(c.text));
  }
}

TEST(ProfileTest, UpdateText) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    // The complete text, line ends included. A replaced line takes the caller's spelling of the
    // key while the section line stays: writing "S" / "A" over "a=1" gives "A=9" below an
    // unchanged "[s]".
    const char* want;
  } cases[] = {
      {"new file", "", "head", "K", "v", "[head]\r\nK=v\r\n"},
      {"new section at the end", "[head]\r\nK=v\r\n", "body", "A", "1",
       "[head]\r\nK=v\r\n[body]\r\nA=1\r\n"},
      {"key replaced in place", "[s]\r\na=1\r\nb=2\r\n", "S", "A", "9",
       "[s]\r\nA=9\r\nb=2\r\n"},
      {"key added after the section's last key", "[s]\r\na=1\r\n\r\n[t]\r\nb=2\r\n", "s", "c",
       "3", "[s]\r\na=1\r\nc=3\r\n\r\n[t]\r\nb=2\r\n"},
      {"key added to an empty section", "[s]\r\n[t]\r\n", "s", "c", "3",
       "[s]\r\nc=3\r\n[t]\r\n"},
      {"file without a final line end", "[s]\r\na=1", "t", "b", "2",
       "[s]\r\na=1\r\n[t]\r\nb=2\r\n"},
      {"other sections' keys untouched", "[t]\r\na=1\r\n[s]\r\nb=2\r\n", "s", "a", "5",
       "[t]\r\na=1\r\n[s]\r\nb=2\r\na=5\r\n"},
      // A line end converted twice: the reader keeps the first CR in the
      // line, so "[s\r" names no section "s" and the key goes where a
      // reader looks for it.
      {"CR CR LF line end", "[s\r\r\n[s]\r\n", "s", "k", "v", "[s\r\r\n[s]\r\nk=v\r\n"},
      {"last line ending in a lone CR", "[s]\r\na=1\r", "s", "k", "v", "[s]\r\na=1\r\nk=v\r\n"},
      {"last section line ending in a lone CR", "[s\r", "s", "k", "v", "[s\r\nk=v\r\n"},
      {"key line with a CR CR LF end replaced", "[s]\r\nk=1\r\r\n", "s", "k", "2",
       "[s]\r\nk=2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string updated = UpdateProfileText(c.before, c.section, c.key, c.value);
    EXPECT_EQ(c.want, updated);
    EXPECT_EQ(c.value, Profile::Parse(updated).Find(c.section, c.key).value_or("(missing)"))
        << "the reader finds what was written";
  }
}

}  // namespace
}  // namespace platform
