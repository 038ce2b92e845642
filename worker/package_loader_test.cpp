// The package description and model list loaders.
#include <gtest/gtest.h>

#include "worker/testing_env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Checks both loaders on real ini files written to a scratch directory. Load() writes a text,
// loads it into slot 1 and returns a reference to that slot, not a copy, so a later Load() in the
// same test also changes what an earlier reference shows. Tests with case tables reuse one dialog,
// so each load also runs over what the case before it left behind.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { Process().Reset(&env_); }
  // Loads `text` as newconfig.ini of slot 1. Each call writes a new file:
  // a profile is parsed once per process and then served from memory.
  const PackageDescription& Load(const std::string& text) {
    const std::string path =
        dir_.Write("unzip/" + std::to_string(++files_) + "/newconfig.ini", text);
    dlg_.LoadPackageDescription(1, path);
    return dlg_.Arr_Nlc[1];
  }
  testing::RecordingEnv env_;
  testing::ScratchDir dir_;
  CHollowstave_2Dlg dlg_{&env_};
  int files_ = 0;
};

TEST_F(LoaderTest, FullDescription) {
  // Three gaps are built in: GROUP0 skips FILE1, record 1 has no ver, and count=3 announces a
  // [FILE2] section that is absent. Each must give its default without shifting its neighbours.
  const PackageDescription& p = Load(
      "[GROUPCOUNT]\r\ncount=2\r\n"
      "[GROUP0]\r\nver=M50*V2.10_T3\r\ncount=3\r\nboot=1\r\nFILE0=a.img\r\nFILE2=c.img\r\n"
      "[GROUP1]\r\nver=M60*V1\r\ncount=1\r\nFILE0=b.img\r\n"
      "[FILECOUNT]\r\ncount=3\r\n"
      "[FILE0]\r\nsector=aboot\r\nfullname=a.img\r\nver=1.0\r\nisupdate=0\r\n"
      "[FILE1]\r\nsector=system\r\nfullname=b.img\r\n"
      "[VERSION]\r\nPACKNAME=D:\\pkgs\\FW_M50_V2.10.3.zip\r\n");
  EXPECT_EQ(1, p.bLoaded);
  ASSERT_EQ(2, p.nGroupCount);
  EXPECT_EQ("M50*V2.10_T3", p.Arr_Group[0].strVer);
  EXPECT_EQ(1, p.Arr_Group[0].nBoot);
  EXPECT_EQ((std::vector<std::string>{"a.img", "", "c.img"}), p.Arr_Group[0].strFile);
  EXPECT_EQ(0, p.Arr_Group[1].nBoot);
  EXPECT_EQ(std::vector<std::string>{"b.img"}, p.Arr_Group[1].strFile);
  ASSERT_EQ(3u, p.Arr_File.size());
  EXPECT_EQ("a.img", p.Arr_File[0].strFullName);
  EXPECT_EQ("aboot", p.Arr_File[0].strSector);
  EXPECT_EQ("0", p.Arr_File[0].strIsUpdate);
  EXPECT_EQ("1", p.Arr_File[1].strIsUpdate) << "no version marks the file as an update";
  EXPECT_EQ("error: no sector name!", p.Arr_File[2].strSector);
  EXPECT_EQ("error: no filename!", p.Arr_File[2].strFullName);
  // The folder goes first, then "FW_" and "M50_", then ".zip"; only the last dot counts, so those
  // inside the version stay.
  EXPECT_EQ("V2.10.3", p.strPackVersion);
}

TEST_F(LoaderTest, MissingFileGivesDefaults) {
  // Nothing was written at this path, so each read falls back to its default; the default pack
  // name "0" has no dot and is cut to an empty version.
  dlg_.LoadPackageDescription(3, dir_.base() + "unzip\\3\\newconfig.ini");
  const PackageDescription& p = dlg_.Arr_Nlc[3];
  EXPECT_EQ(1, p.bLoaded);
  EXPECT_EQ(-1, p.nGroupCount);
  EXPECT_TRUE(p.Arr_Group.empty());
  EXPECT_TRUE(p.Arr_File.empty());
  EXPECT_EQ("", p.strPackVersion);
}

TEST_F(LoaderTest, PackNameCut) {
  // At most two underscores are consumed: "word_word_V1_extra.zip" keeps its third, while
  // "only_one.zip" has one to lose and ends as "one".
  struct Case {
    const char* packname;
    const char* want;
  } cases[] = {
      {"dir\\word_word_V1.2.3.zip", "V1.2.3"},
      {"dir/word_word_V1.zip", "V1"},
      {"word_word_V1_extra.zip", "V1_extra"},
      {"nounderscore.zip", "nounderscore"},
      {"a_b_noext", ""},
      {"only_one.zip", "one"},
      {"0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packname);
    EXPECT_EQ(c.want, Load(std::string("[VERSION]\nPACKNAME=") + c.packname + "\n").strPackVersion);
  }
}

TEST_F(LoaderTest, CountsAreBoundedByTheTables) {
  std::string text = "[GROUPCOUNT]\ncount=5000\n[GROUP0]\ncount=500\n";
  // More keys than a group can hold: of f0 to f24 the first 20 are kept, so the last name is f19.
  for (int f = 0; f < 25; ++f) text += "FILE" + std::to_string(f) + "=f" + std::to_string(f) + "\n";
  text += "[FILECOUNT]\ncount=999999999\n";
  const PackageDescription& p = Load(text);
  EXPECT_EQ(kMaxGroups, p.nGroupCount);
  EXPECT_EQ(static_cast<size_t>(kMaxGroups), p.Arr_Group.size());
  EXPECT_EQ(kMaxGroupFiles, p.Arr_Group[0].nFileCount);
  EXPECT_EQ("f19", p.Arr_Group[0].strFile.back());
  // The count has to be limited before the loader reserves space, or this text would ask for
  // 999999999 records.
  EXPECT_EQ(static_cast<size_t>(kMaxFileRecords), p.Arr_File.size());
}

TEST_F(LoaderTest, NegativeAndNonNumericCounts) {
  const PackageDescription& p =
      Load("[GROUPCOUNT]\ncount=-3\n[FILECOUNT]\ncount=many\n[VERSION]\nPACKNAME=a_b_c.d\n");
  // The negative count is stored as read, while the list is sized by max(-3, 0) and stays empty.
  EXPECT_EQ(-3, p.nGroupCount);
  EXPECT_TRUE(p.Arr_Group.empty());
  EXPECT_TRUE(p.Arr_File.empty());
  EXPECT_EQ("c", p.strPackVersion) << "the rest of the file is still read";
  // Overwrites the slot that p refers to, so the checks on p have to come before this call.
  const PackageDescription& q = Load("[GROUPCOUNT]\ncount=1\n[GROUP0]\ncount=-2\n");
  ASSERT_EQ(1u, q.Arr_Group.size());
  EXPECT_TRUE(q.Arr_Group[0].strFile.empty());
}

TEST_F(LoaderTest, ReloadReplacesTheSlot) {
  Load("[GROUPCOUNT]\ncount=2\n[FILECOUNT]\ncount=2\n");
  // This text has no FILECOUNT, so the two records of the first load must be cleared and not
  // merely left alone.
  const PackageDescription& p = Load("[GROUPCOUNT]\ncount=1\n");
  EXPECT_EQ(1u, p.Arr_Group.size());
  EXPECT_TRUE(p.Arr_File.empty());
}

TEST_F(LoaderTest, ModelList) {
  struct Case {
    const char* name;
    std::string text;
    int count;
    std::vector<std::string> first;  // leading entries expected
  } cases[] = {
      {"absent", "", -1, {"", ""}},
      {"second missing", "[NewArdLogic]\ncount=2\nmodel1=M50 Pro\n", 2, {"M50 Pro", ""}},
      {"name cut", "[NewArdLogic]\ncount=1\nmodel1=" + std::string(80, 'm') + "\n", 1,
       {std::string(49, 'm')}},
      {"beyond the table", "[NewArdLogic]\ncount=60\nmodel50=last\nmodel51=never\n", 60, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name is the same in each case, so a new directory is what gives the loader a path
    // it has not parsed yet.
    testing::ScratchDir dir;
    dlg_.LoadModelList(dir.Write("para.ini", c.text));
    EXPECT_EQ(c.count, dlg_.nModelCount);
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(c.first[i], std::string(dlg_.szModel[i].data()));
    }
  }
  // Left by the last case: a count of 60 is stored as it is, but model50 fills the last entry,
  // index 49, and model51 finds no place.
  EXPECT_EQ("last", std::string(dlg_.szModel[kMaxModels - 1].data()));
}

}  // namespace
}  // namespace worker
