// Group selection: keyed rules, the prefix rule, version comparison and the
// position text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Runs SelectGroup on packages built in memory and checks the chosen group, the flags it leaves
// behind and the text it appends. A table covers the selection rules; two further tests cover the
// debug output and unusual version texts. Inputs reach SelectGroup by three ways: the process-wide
// state, the dialog's szBootVer and bDeviceNewer, and the package itself. Each case therefore
// resets the process state to its own env first and then fills in the rest. The env keeps debug
// texts in a list instead of writing them out.
class DebugRecordingEnv : public platform::EnvWrapper {
 public:
  DebugRecordingEnv() : EnvWrapper(platform::Env::Default()) {}
  void OutputDebugString(const std::string& text) override { debug.push_back(text); }
  std::vector<std::string> debug;
};

struct Case {
  const char* name;
  PackageVariant variant;
  std::string boot;
  std::string model_key;
  std::string second_field;
  std::vector<std::string> sectors;  // the package's file entries
  std::vector<std::string> groups;
  // The two "before" values are put in place ahead of the call, so a row can tell a value that was
  // left alone from one that was written.
  int filter_before;
  int newer_before;
  // Expected.
  int group;
  // Only the first package reports an update: a numbered one expects 0 even where its group is
  // newer, as with device "P*V1" and group "P*V2".
  int update;
  // 0, 1 or 2 names the keyed rule that matched: model key, second field or vendor word. -1 is the
  // untouched starting value.
  int filter;
  // The first package writes this flag both ways, so a 1 from before can fall to 0; a numbered
  // package can only raise it.
  int newer;
  std::string position;
};

constexpr PackageVariant kFirst = PackageVariant::kFirst;
constexpr PackageVariant kNumbered = PackageVariant::kNumbered;

// Rows follow the field order of Case, inputs first. For device "M50.HD*V2.09" and group
// "M50.HD*V2.10_T3" the prefixes "M50.HD" are equal, the compared parts are "V2.09" and "V2.10",
// and '0' sorts below '1', so the update flag is 1. The two leading-star rows differ only in
// variant: the first package compares "*V9" with "V5", and '*' sorts below 'V', so the device
// counts as older; a numbered package compares "V9" with "V5" and the device is newer.
const Case kCases[] = {
    {"no groups never fit", kNumbered, "M50*V1", "", "", {"boot"}, {}, -1, 0,
     -1, 0, -1, 0, "CfgInfo:\n"},
    {"prefix rule lists earlier groups and stops at the first equal prefix", kNumbered,
     "M50*V2", "", "", {"boot"}, {"M60*V1", "M50*V1", "M50*V3"}, -1, 0,
     1, 0, -1, 1, "CfgInfo:\nM60*V1\nM50*V1\n"},
    {"no equal prefix: every group listed", kNumbered, "M50*V2", "", "", {"boot"},
     {"M60*V1", "M70*V1"}, -1, 0, -1, 0, -1, 0, "CfgInfo:\nM60*V1\nM70*V1\n"},
    {"device older than the group needs an update", kFirst, "M50.HD*V2.09", "", "",
     {"boot"}, {"M50.HD*V2.10_T3"}, -1, 0, 0, 1, -1, 0, "CfgInfo:\nM50.HD*V2.10_T3\n"},
    {"texts without a star match only whole and compare equal", kFirst, "ABC", "", "",
     {"boot"}, {"ABD", "ABC"}, -1, 1, 1, 0, -1, 0, "CfgInfo:\nABD\nABC\n"},
    {"bytes, not numbers: V10 is smaller than V9", kFirst, "P*V10", "", "", {"boot"},
     {"P*V9"}, -1, 0, 0, 1, -1, 0, "CfgInfo:\nP*V9\n"},
    {"device V2.10 newer than V2.09", kFirst, "P*V2.10", "", "", {"boot"}, {"P*V2.09"},
     -1, 0, 0, 0, -1, 1, "CfgInfo:\nP*V2.09\n"},
    {"_T suffix is cut", kFirst, "P*V3_TEST", "", "", {"boot"}, {"P*V3"}, -1, 1,
     0, 0, -1, 0, "CfgInfo:\nP*V3\n"},
    {"_T at the start is kept", kFirst, "P*_T1", "", "", {"boot"}, {"P*_T2"}, -1, 0,
     0, 1, -1, 0, "CfgInfo:\nP*_T2\n"},
    {"a prefix of the other text is the smaller", kNumbered, "P*V1", "", "", {"boot"},
     {"P*V1.1"}, -1, 0, 0, 0, -1, 0, "CfgInfo:\nP*V1.1\n"},
    {"numbered package keeps an earlier newer flag", kNumbered, "P*V1", "", "", {"boot"},
     {"P*V2"}, -1, 1, 0, 0, -1, 1, "CfgInfo:\nP*V2\n"},
    // Keyed selection: a configuration package and a device model key.
    {"model key in a numbered package sets filter 0, no prefix compared", kNumbered,
     "Z*V2", "M50", "B", {"userdata"}, {"A.B.M40.HD*V1", "A.B.M50.HD*V1", "QUENTAR*V1"},
     -1, 0, 1, 0, 0, 1, "CfgInfo:\nA.B.M40.HD*V1\nA.B.M50.HD*V1\n"},
    {"model key in the first package keeps the filter", kFirst, "Z*V1", "M50", "B",
     {"splash"}, {"A.B.M50.QHD*V1"}, -1, 0, 0, 0, -1, 0, "CfgInfo:\nA.B.M50.QHD*V1\n"},
    {"model key needs the display mark; second field then decides", kNumbered, "Z*V1",
     "M50", "B", {"privdata1"}, {"X.Y.M50.X", "A.B.M50.X"}, -1, 0, 1, 0, 1, 1,
     "CfgInfo:\nX.Y.M50.X\nA.B.M50.X\n"},
    {"two empty second fields are equal", kNumbered, "Z*V1", "M50", "", {"userdata"},
     {"NODOTS"}, -1, 0, 0, 0, 1, 1, "CfgInfo:\nNODOTS\n"},
    {"vendor word is the last rule", kNumbered, "Z*V1", "M50", "Q", {"userdata"},
     {"x.y.z", "QUENTAR*V0"}, -1, 0, 1, 0, 2, 1, "CfgInfo:\nx.y.z\nQUENTAR*V0\n"},
    {"no rule finds a group: no fit even with an equal prefix", kNumbered, "M50*V1",
     "M50", "Q", {"userdata"}, {"a.b.c", "M50*V1"}, -1, 0, -1, 0, -1, 0,
     "CfgInfo:\na.b.c\nM50*V1\n"},
    {"leading star kept in the first package", kFirst, "*V9", "M50", "Q", {"userdata"},
     {"QUENTAR*V5"}, -1, 0, 0, 1, 2, 0, "CfgInfo:\nQUENTAR*V5\n"},
    {"leading star dropped in a numbered package", kNumbered, "*V9", "M50", "Q",
     {"userdata"}, {"QUENTAR*V5"}, -1, 0, 0, 0, 2, 1, "CfgInfo:\nQUENTAR*V5\n"},
    // Not keyed: no model key, a firmware package, or no file entry at all.
    {"firmware package uses the prefix rule", kNumbered, "M50*V1", "M50", "Q", {"boot"},
     {"QUENTAR*V1", "M50*V1"}, -1, 0, 1, 0, -1, 0, "CfgInfo:\nQUENTAR*V1\nM50*V1\n"},
    {"package without file entries uses the prefix rule", kNumbered, "M50*V1", "M50", "Q",
     {}, {"QUENTAR*V1", "M50*V1"}, -1, 0, 1, 0, -1, 0, "CfgInfo:\nQUENTAR*V1\nM50*V1\n"},
    {"data partition name must match whole", kNumbered, "M50*V1", "M50", "Q",
     {"userdata_a"}, {"QUENTAR*V1"}, -1, 0, -1, 0, -1, 0, "CfgInfo:\nQUENTAR*V1\n"},
    {"star at position 0 makes the whole text the prefix", kNumbered, "*V1", "", "",
     {"boot"}, {"X*V1", "*V1"}, -1, 0, 1, 0, -1, 0, "CfgInfo:\nX*V1\n*V1\n"},
};

TEST(GroupSelectionTest, Rules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DebugRecordingEnv env;
    // The process state outlives a row, and SelectGroup may have changed the filter mode in the
    // row before, so it is set up anew here.
    Process().Reset(&env);
    Process().DeviceModelKey = c.model_key;
    Process().DeviceSecondField = c.second_field;
    Process().PartitionFilterMode = c.filter_before;
    CHollowstave_2Dlg dlg(&env);
    dlg.bDeviceNewer = c.newer_before;
    // Copies at most size - 1 bytes, which leaves the last one for the NUL.
    std::strncpy(dlg.szBootVer.data(), c.boot.c_str(), dlg.szBootVer.size() - 1);
    // The count must be set along with Arr_Group: SelectGroup clamps it to the vector's size but
    // does not derive it, so a count of 0 would hide every group.
    PackageDescription package;
    package.nGroupCount = static_cast<int>(c.groups.size());
    for (const std::string& v : c.groups) package.Arr_Group.push_back(FileGroup{0, v, 0, {}});
    // Only the first entry's partition decides whether the package counts as a configuration
    // package.
    for (const std::string& s : c.sectors) package.Arr_File.push_back({"img", s, "", "1"});

    // Starts non-empty to show that SelectGroup appends to the caller's text and does not replace
    // it.
    std::string position = "earlier\n";
    const GroupChoice choice = dlg.SelectGroup(package, c.variant, position);
    EXPECT_EQ(c.group, choice.nGroup);
    EXPECT_EQ(c.update, choice.nUpdateNeeded);
    EXPECT_EQ(c.filter, Process().PartitionFilterMode);
    EXPECT_EQ(c.newer, dlg.bDeviceNewer);
    EXPECT_EQ("earlier\n" + c.position, position);
  }
}

TEST(GroupSelectionTest, FirstPackageWritesGroupVersionPartToDebugOutput) {
  DebugRecordingEnv env;
  Process().Reset(&env);
  // A recognisable id, so that a process-id prefix in the debug text would make the comparison
  // below fail.
  Process().nProcessId = 77;
  CHollowstave_2Dlg dlg(&env);
  std::strcpy(dlg.szBootVer.data(), "M50.HD*V2.09");
  PackageDescription package;
  package.nGroupCount = 1;
  package.Arr_Group.push_back(FileGroup{0, "M50.HD*V2.10_T3", 0, {}});
  std::string position;

  dlg.SelectGroup(package, PackageVariant::kFirst, position);
  EXPECT_EQ(std::vector<std::string>{"V2.10"}, env.debug);  // no process-id prefix
  env.debug.clear();
  // The same package and device again, so the variant alone accounts for the missing debug text.
  dlg.SelectGroup(package, PackageVariant::kNumbered, position);
  EXPECT_TRUE(env.debug.empty());
}

// Identical texts must select group 0 whatever they hold, including none at all, a lone "*" or a
// leading "_T". The 255-byte rows also need szBootVer to hold the text uncut, since a shortened
// prefix would not equal the group's. Three spaces against two give -1: blanks are not trimmed.
TEST(GroupSelectionTest, LongAndOddVersionTextsAreSafe) {
  struct Odd {
    std::string boot;
    std::string group;
    int want;
  } cases[] = {
      {std::string(255, 'A'), std::string(255, 'A'), 0},
      {std::string(254, 'A') + "*", std::string(254, 'A') + "*", 0},
      {"....", "....", 0},
      {"", "", 0},
      {"   ", "  ", -1},
      {"*", "*", 0},
      {"_T", "_T", 0},
  };
  for (const Odd& c : cases) {
    SCOPED_TRACE(c.group);
    DebugRecordingEnv env;
    Process().Reset(&env);
    CHollowstave_2Dlg dlg(&env);
    std::strncpy(dlg.szBootVer.data(), c.boot.c_str(), dlg.szBootVer.size() - 1);
    PackageDescription package;
    package.nGroupCount = 1;
    package.Arr_Group.push_back(FileGroup{0, c.group, 0, {}});
    std::string position;
    // The package has no file entry, so both variants go by the prefix rule and must agree on the
    // group.
    for (PackageVariant v : {PackageVariant::kFirst, PackageVariant::kNumbered}) {
      EXPECT_EQ(c.want, dlg.SelectGroup(package, v, position).nGroup);
    }
  }
}

}  // namespace
}  // namespace worker
