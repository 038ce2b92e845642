// Start-up: acceptance of the command line, its fields, the station settings
// and which package slots get loaded.
#include <gtest/gtest.h>

#include "worker/testing_env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Runs StartUp on hand-made command lines and checks the dialog fields it leaves behind.
// RecordingEnv keeps the debug traces and station lookups, while ScratchDir holds the para.ini and
// newconfig.ini files that the line's program part leads to. Line builds that part, and each test
// adds the comma fields after the at sign. Process state is shared between dialogs, so SetUp
// resets it before each test.
constexpr const char* kDevice =
    "\\\\?\\usb#vid_18d1&pid_4ee0#SER1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { Process().Reset(&env_); }
  std::string Line(const std::string& fields) const {
    // StartUp removes the first character and cuts after the last separator, so the quote is
    // needed for the base to come out as dir_.base().
    return "\"" + dir_.base() + "Hollowstave_2\" @" + fields;
  }
  testing::RecordingEnv env_;
  testing::ScratchDir dir_;
};

TEST_F(StartUpTest, RejectedLinesEndSilently) {
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"upper-case markers",
       "\"/x/Hollowstave_2\" @\\\\?\\usb#VID_18D1&PID_4EE0#S#{a5dcbf10-6530-11d2-901f-00c04fb951ed},1,0,1"},
      {"no guid", "\"/x/Hollowstave_2\" @\\\\?\\usb#vid_18d1&pid_4ee0#S,1,0,1"},
      {"guid but no at sign", std::string("\"/x/Hollowstave_2\" ") + kDevice + ",1,0,1"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment outlives each case, so records of the previous one must go first.
    env_.debug.clear();
    env_.looked_up.clear();
    CHollowstave_2Dlg dlg(&env_);
    EXPECT_FALSE(dlg.StartUp(c.line));
    EXPECT_TRUE(env_.looked_up.empty()) << "no station lookup after a rejected line";
    // StartUp traces before it checks the line, so even an empty line leaves two entries.
    ASSERT_EQ(2u, env_.debug.size()) << "the line is traced twice";
    EXPECT_EQ("4242:" + c.line, env_.debug[0]);
    EXPECT_EQ(env_.debug[0], env_.debug[1]);
  }
}

TEST_F(StartUpTest, FieldsAndPackages) {
  dir_.Write("para.ini", "[PARA]\r\ncaption=Line 3 Station\r\nQVRTLOG=0\r\n");
  for (int i = 0; i <= 3; ++i) {
    // Each slot gets a different group count, slot 2 for example 3, which shows that it was filled
    // from its own folder.
    dir_.Write("unzip/" + std::to_string(i) + "/newconfig.ini",
               "[GROUPCOUNT]\r\ncount=" + std::to_string(i + 1) + "\r\n");
  }
  // A field is taken only if a comma follows it, and what remains becomes the port. With ",1,2"
  // the mode is 1, no comma is left for the count, which becomes 0, and the port is 2. With no
  // commas the path is empty too, and the device text itself is parsed as the port, giving 0. The
  // last row shows that leading blanks, a plus sign and trailing letters are tolerated.
  struct Case {
    const char* name;
    std::string fields;
    int mode, count, port;
    std::string usb;
    std::vector<int> loaded;  // slots 0..3
  } cases[] = {
      {"full line", std::string(kDevice) + ",1,3,7", 1, 3, 7, kDevice, {1, 1, 1, 1}},
      {"mode 0 skips slot 0", std::string(kDevice) + ",0,3,7", 0, 3, 7, kDevice, {0, 1, 1, 1}},
      {"three fields", std::string(kDevice) + ",1,2", 1, 0, 2, kDevice, {1, 0, 0, 0}},
      {"no commas at all", std::string(kDevice), 0, 0, 0, "", {0, 0, 0, 0}},
      {"blanks and signs", std::string(kDevice) + ", 1,+2, -4x", 1, 2, -4, kDevice, {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.looked_up.clear();
    CHollowstave_2Dlg dlg(&env_);
    ASSERT_TRUE(dlg.StartUp(Line(c.fields)));
    EXPECT_EQ(dir_.base(), dlg.strBaseDir);
    EXPECT_EQ(dir_.base(), dlg.strLogRoot);
    EXPECT_EQ(c.usb, dlg.strUsbPath);
    EXPECT_EQ(c.mode, dlg.nMode);
    EXPECT_EQ(c.count, dlg.nPackCount);
    EXPECT_EQ(c.port, dlg.nPort);
    EXPECT_EQ("Line 3 Station", dlg.strCaption);
    EXPECT_EQ(0, dlg.nLogSwitch);
    // Exactly one lookup, made with the caption from para.ini.
    EXPECT_EQ(std::vector<std::string>{"Line 3 Station"}, env_.looked_up);
    for (int slot = 0; slot < 4; ++slot) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(c.loaded[slot], dlg.Arr_Nlc[slot].bLoaded);
      if (c.loaded[slot]) {
        EXPECT_EQ(slot + 1, dlg.Arr_Nlc[slot].nGroupCount);
      }
    }
  }
}

TEST_F(StartUpTest, MissingParaIniGivesDefaults) {
  CHollowstave_2Dlg dlg(&env_);
  // No files are written in this test, so both para.ini and the description of slot 1 are missing.
  ASSERT_TRUE(dlg.StartUp(Line(std::string(kDevice) + ",0,1,0")));
  EXPECT_EQ("", dlg.strCaption);
  EXPECT_EQ(-1, dlg.nLogSwitch);
  EXPECT_EQ(1, dlg.Arr_Nlc[1].bLoaded) << "a missing newconfig.ini still marks the slot";
  EXPECT_EQ(-1, dlg.Arr_Nlc[1].nGroupCount);
}

TEST_F(StartUpTest, ProgramWithoutSeparatorHasEmptyBase) {
  CHollowstave_2Dlg dlg(&env_);
  // No separator is left in the program part, so there is nothing to keep as a base directory.
  ASSERT_TRUE(dlg.StartUp(std::string("Hollowstave_2 @") + kDevice + ",0,0,1"));
  EXPECT_EQ("", dlg.strBaseDir);
}

TEST_F(StartUpTest, PackageCountIsCutToTheTable) {
  CHollowstave_2Dlg dlg(&env_);
  ASSERT_TRUE(dlg.StartUp(Line(std::string(kDevice) + ",1,5000,1")));
  EXPECT_EQ(kMaxPackages - 1, dlg.nPackCount);
  // The last slot is loaded, so the cut does not drop a usable one.
  EXPECT_EQ(1, dlg.Arr_Nlc[kMaxPackages - 1].bLoaded);
}

TEST_F(StartUpTest, DialogEndsWithCancel) {
  CHollowstave_2Dlg dlg(&env_);
  // EndDialog runs whether or not StartUp accepts the line, so the result does not depend on the
  // run.
  dlg.OnInitDialog();
  EXPECT_EQ(CHollowstave_2Dlg::kIdCancel, dlg.ModalResult());
}

}  // namespace
}  // namespace worker
