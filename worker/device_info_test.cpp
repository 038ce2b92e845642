// Device keys from boot version texts, and boot.txt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Feeds boot version texts to the two key functions and writes boot.txt through a real
// CHollowstave_2Dlg on the default platform environment. SetUp resets the process state, and
// googletest builds a new fixture for each test, so model lists do not leak between tests, though
// the cases of one table share dlg_. The boot.txt tests extend the fixture with a directory of
// their own as log root and read the written bytes back.
class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { Process().Reset(platform::Env::Default()); }

  void SetModels(const std::vector<std::string>& models) {
    dlg_.nModelCount = static_cast<int>(models.size());
    for (size_t i = 0; i < models.size(); ++i) {
      // strncpy fills the rest of the range with NULs, so a shorter name leaves no tail of the
      // previous case's entry.
      std::strncpy(dlg_.szModel[i].data(), models[i].c_str(), kModelSize - 1);
    }
  }

  CHollowstave_2Dlg dlg_{platform::Env::Default()};
};

TEST_F(DeviceInfoTest, SecondField) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A.B.C.D", "B"}, {"A.B", ""},       {"nodots", ""},       {"", ""},
      {"...", ""},      {".x.y", "x"},     {"A B.C D.E", "C D"}, {"M50.HD*V2.10_T3", "HD*V2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, ExtractSecondField(c.text));
  }
}

// Without a model hit two leading fields go and the rest is cut at its last dot: "A.B.C.D.E"
// becomes "C.D.E", then "C.D". "A.B.C" leaves "C" with no dot, hence empty.
TEST_F(DeviceInfoTest, ModelKey) {
  struct Case {
    std::vector<std::string> models;
    std::string text;
    std::string want;
  } cases[] = {
      // Dotted fields: the third, or the third and fourth of five.
      {{}, "A.B.C.D", "C"},
      {{}, "A.B.C.D.E", "C.D"},
      {{}, "A.B.C", ""},
      {{}, "nodots", ""},
      {{}, "....", "."},
      {{}, "A B.C D.E F.G", "E F"},  // blanks stay without a model list
      // A model entry matches with blanks ignored on both sides.
      {{"M 50"}, "X.M50.HD.V1", "M50"},
      {{"ZZZ", "M50"}, "X.M 50.HD.V1", "M50"},
      // No entry found: dotted rule, on the text without blanks.
      {{"ZZZ"}, "A.B.C", ""},
      {{"ZZZ"}, "A B.C D.E F.G", "EF"},
      // Empty and blank entries never match.
      {{"", "   ", "K9"}, "P.Q.K9.R", "K9"},
      {{"", "   "}, "P.Q.R.S", "R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetModels(c.models);
    EXPECT_EQ(c.want, dlg_.ExtractModelKey(c.text));
  }
}

// The count is clamped to kMaxModels. The first lookup returns at entry 0; the second matches
// nothing, so it walks the whole table before the dotted rule gives "X".
TEST_F(DeviceInfoTest, ModelCountBeyondTableReadsOnlyTheTable) {
  SetModels({"M1"});
  dlg_.nModelCount = 5000;
  EXPECT_EQ("M1", dlg_.ExtractModelKey("a.b.M1.c"));
  EXPECT_EQ("X", dlg_.ExtractModelKey("a.b.X.c"));
}

class BootTextTest : public DeviceInfoTest {
 protected:
  void SetUp() override {
    DeviceInfoTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("hs_boot_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // WriteBootText appends "boot.txt" directly, so the root must end in a slash.
    dlg_.strLogRoot = dir_.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string BootText() {
    std::ifstream in(dir_ / "boot.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(BootTextTest, LaterTextReplacesEarlierWhole) {
  dlg_.WriteBootText("CfgInfo:\nM50*V1\nM60*V2\n");
  dlg_.WriteBootText("short");
  EXPECT_EQ("short\r\n", BootText());
}

TEST_F(BootTextTest, TextEndsAtItsFirstNul) {
  // The explicit length 7 carries the NUL and "def" into the string; a plain literal would already
  // stop at "abc".
  dlg_.WriteBootText(std::string("abc\0def", 7));
  EXPECT_EQ("abc\r\n", BootText());
}

TEST_F(BootTextTest, SwitchOffWritesNothing) {
  dlg_.nLogSwitch = 0;
  dlg_.WriteBootText("text");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "boot.txt"));
}

TEST_F(BootTextTest, UnopenableFileIsSilentlySkipped) {
  std::filesystem::create_directory(dir_ / "boot.txt");
  dlg_.WriteBootText("text");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "boot.txt"));
}

}  // namespace
}  // namespace worker
