// The download plan and the run sequence, against a scripted device.
#include <unistd.h>

#include <gtest/gtest.h>

#include "worker/testing_env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

using testing::EventLog;
using testing::FakeDevice;

// Runs the download plan and the whole run sequence on a real CHollowstave_2Dlg whose device,
// station window and environment are test doubles. The doubles write into one shared event log, so
// an expected list fixes the order of flashes, posts and sleeps across them. Plan tests start with
// an open handle, fill package slots and call RunDownloadPlan directly; sequence tests clear the
// handle and let RunSequence open the device. The run log and boot.txt are read back from a
// scratch directory.
struct GroupSpec {
  std::string ver;
  int boot;
  std::vector<std::string> files;
};
struct FileSpec {
  std::string name;
  std::string sector;
};

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().Reset(&env_);
    Process().nProcessId = env_.ProcessId();
    env_.log = &log_;
    dir_.Write("log/keep", "");
    dlg_.pStationWnd = std::make_unique<testing::RecordingWindow>(&log_);
    dlg_.nPort = 3;
    dlg_.strBaseDir = dlg_.strLogRoot = "/st/";
    dlg_.strLogRoot = dir_.base();
    dlg_.pUsb = FakeDevice::handle();
    dlg_.strDevInfo = "D";
    SetBootVersion("M50*V2.0");
  }

  // string::copy writes no terminator, so the buffer is cleared first; the version must be shorter
  // than the buffer, because the plan reads it as a C string.
  void SetBootVersion(const std::string& version) {
    dlg_.szBootVer.fill('\0');
    version.copy(dlg_.szBootVer.data(), version.size());
  }

  // Replaces whatever the slot held, so a loop can refill it for its next case. nPackCount only
  // grows, to the highest slot used, since the plan walks slots 1 to nPackCount; slot 0 is looked
  // at on its own.
  void Package(int slot, std::vector<GroupSpec> groups, std::vector<FileSpec> files,
               const std::string& pack_version = "P") {
    PackageDescription& p = dlg_.Arr_Nlc[static_cast<size_t>(slot)];
    p.bLoaded = 1;
    p.nGroupCount = static_cast<int>(groups.size());
    p.Arr_Group.clear();
    for (const GroupSpec& g : groups) {
      p.Arr_Group.push_back({static_cast<int>(g.files.size()), g.ver, g.boot, g.files});
    }
    p.Arr_File.clear();
    for (const FileSpec& f : files) p.Arr_File.push_back({f.name, f.sector, "1", "0"});
    p.strPackVersion = pack_version;
    if (slot > dlg_.nPackCount) dlg_.nPackCount = slot;
  }

  // The device and station events without the percentages' plain 0/1002 posts.
  EventLog Flashes() const {
    EventLog out;
    for (const std::string& e : log_) {
      // The first test is a prefix match and drops whatever begins with "post 0"; the second drops
      // exactly "post 1002", so the no-match posts stay in the list.
      if (e.rfind("post 0", 0) != 0 && e != "post 1002") out.push_back(e);
    }
    return out;
  }
  std::string RunLog() const { return dir_.Read("log/20261215/android_firm.txt"); }

  // Declared before its users: the environment and device keep pointers to the log, and dlg_ comes
  // last so that it is destroyed before the objects it points to.
  EventLog log_;
  testing::RecordingEnv env_;
  testing::ScratchDir dir_;
  FakeDevice device_{&log_};
  CHollowstave_2Dlg dlg_{&env_, &device_};
};

TEST_F(PlanTest, NothingToDo) {
  EXPECT_EQ(0, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  // Compares the raw log, because Flashes() would filter out the one post this run makes.
  EXPECT_EQ(EventLog{"post 0"}, log_);
}

// Images go out in the order of the group's names, b.img before a.img, not in record order.
// missing.img has no record and is passed over; other.img has a record but no group names it.
TEST_F(PlanTest, TwoNumberedPackagesFlashedAndLogged) {
  Package(1, {{"M40*V1", 0, {"x.img"}}, {"M50*V3", 0, {"b.img", "missing.img", "a.img"}}},
          {{"a.img", "aboot"}, {"b.img", "boot"}, {"other.img", "system"}}, "P1");
  Package(2, {{"M50*V9", 0, {"u.img"}}}, {{"u.img", "userdata"}}, "P2");
  EXPECT_EQ(0, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ((EventLog{"flash boot /st/unzip\\1\\b.img", "flash aboot /st/unzip\\1\\a.img",
                      "flash userdata /st/unzip\\2\\u.img"}),
            Flashes());
  EXPECT_EQ("2026-12-15 09:05:07 D->M50*V3:P1\r\n2026-12-15 09:05:07 D->M50*V9:P2\r\n", RunLog());
  // Each log line starts from the device text saved at the beginning, so the second package gives
  // "D->M50*V9:P2" and not a chain that also holds the first.
  EXPECT_EQ("D->M50*V9:P2", dlg_.strDevInfo);
}

// The first package is already flashed and logged when the second finds no group. The position
// text carries over between packages, so boot.txt lists the groups of both, and its own last line
// break plus the one WriteBootText adds leaves an empty line at the end. SkipRestart stays 0,
// unlike after a failed image.
TEST_F(PlanTest, SecondPackageWithoutFittingGroup) {
  Package(1, {{"M50*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
  Package(2, {{"M60*V1", 0, {"b.img"}}, {"M70*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
  EXPECT_EQ(-1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ((EventLog{"flash boot /st/unzip\\1\\b.img", "post UM_PORT_NO_MATCH:39", "post UM_PORT_NO_MATCH_END:39"}), Flashes());
  EXPECT_EQ("PosInfo:M50*V2.0\nCfgInfo:\nM50*V1\nCfgInfo:\nM60*V1\nM70*V1\n\r\n",
            dir_.Read("boot.txt"));
  EXPECT_EQ(0, Process().SkipRestart);
  EXPECT_EQ("2026-12-15 09:05:07 D->M50*V1:P\r\n", RunLog());
}

// With boot value 1 and an older device the list holds just the group's first name. aboot.img has
// two records and the first one wins, so the partition is "aboot", not "other". The plan returns 1
// after the reboot command, before it reaches package 1.
TEST_F(PlanTest, BootLoaderUpdateFlashesOnlyTheFirstFile) {
  SetBootVersion("M50*V1.0");
  Package(0, {{"M50*V2.0", 1, {"aboot.img", "boot.img"}}},
          {{"boot.img", "boot"}, {"aboot.img", "aboot"}, {"aboot.img", "other"}}, "B1");
  Package(1, {{"M50*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
  EXPECT_EQ(1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ((EventLog{"flash aboot /st/unzip\\0\\aboot.img", "reboot-bootloader"}), Flashes());
  EXPECT_EQ("2026-12-15 09:05:07 D->M50*V2.0:B1\r\n", RunLog());
}

// Boot value 1 without a needed update takes the ordinary path with the whole group. Boot value 2
// with a needed update skips package 0 but not the plan: package 1 is still flashed and the result
// is 0.
TEST_F(PlanTest, FirstPackageOutcomes) {
  struct Case {
    const char* name;
    std::string device;
    int boot;
    int result;
    EventLog flashes;
  } cases[] = {
      {"boot group, same version: flashed whole", "M50*V2.0", 1, 0,
       {"flash aboot /st/unzip\\0\\aboot.img", "flash boot /st/unzip\\0\\boot.img",
        "flash boot /st/unzip\\1\\b.img"}},
      {"boot value 2, older device: skipped", "M50*V1.0", 2, 0, {"flash boot /st/unzip\\1\\b.img"}},
      {"boot value 2, newer device: flashed without aboot", "M50*V3.0", 2, 0,
       {"flash boot /st/unzip\\0\\boot.img", "flash boot /st/unzip\\1\\b.img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    SetBootVersion(c.device);
    Package(0, {{"M50*V2.0", c.boot, {"aboot.img", "boot.img"}}},
            {{"aboot.img", "aboot"}, {"boot.img", "boot"}});
    Package(1, {{"M50*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
    EXPECT_EQ(c.result, dlg_.RunDownloadPlan("/st/", nullptr, 3));
    EXPECT_EQ(c.flashes, Flashes());
  }
}

// BuildBootImageList returns 1 when the package has no file records, and the plan stops before
// run_list. That is why there is no failure text and SkipRestart stays 0.
TEST_F(PlanTest, BootLoaderPackageWithoutFileEntries) {
  SetBootVersion("M50*V1.0");
  Package(0, {{"M50*V2.0", 1, {"aboot.img"}}}, {});
  EXPECT_EQ(-1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ(EventLog{"post 0"}, log_);
  EXPECT_EQ(0, Process().SkipRestart);
}

// The first image fails, so neither s.img nor package 2 is tried. A package is logged only after
// its list succeeds, hence no run log file at all.
TEST_F(PlanTest, ImageFailureStopsThePlan) {
  device_.flashes["boot"] = {-1, "remote: nope"};
  Package(1, {{"M50*V1", 0, {"b.img", "s.img"}}}, {{"b.img", "boot"}, {"s.img", "system"}});
  Package(2, {{"M50*V1", 0, {"c.img"}}}, {{"c.img", "cache"}});
  EXPECT_EQ(-1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ((EventLog{"flash boot /st/unzip\\1\\b.img", "text Hollowstave|3|remote: nope",
                      "sleep 500"}),
            Flashes());
  EXPECT_EQ(1, Process().SkipRestart);
  EXPECT_FALSE(dir_.Exists("log/20261215/android_firm.txt"));
}

TEST_F(PlanTest, UnsafeNamesRefuseThePackageBeforeAnyFlash) {
  // Package 1 is flashed; package 2 names something unsafe and none of it
  // is flashed. Its one group names "ok.img" and the case's name; the case's
  // name has a record with the case's partition.
  struct Case {
    const char* name;
    std::string image;
    std::string partition;
    std::string refusal;  // empty: flashed
  } cases[] = {
      {"climbs out with backslashes", "..\\..\\..\\..\\secret.txt", "boot",
       "image name leaves the package: ..\\..\\..\\..\\secret.txt"},
      {"climbs out with slashes", "sub/../../1/x.img", "boot",
       "image name leaves the package: sub/../../1/x.img"},
      {"absolute", "/etc/passwd", "boot", "image name leaves the package: /etc/passwd"},
      {"list separators in a name", "a.img*boot|/etc/passwd", "boot",
       "unsafe image name: a.img*boot|/etc/passwd"},
      {"a control character in a name", "a\x01.img", "boot", "unsafe image name: a\\x01.img"},
      {"list separators in a partition", "p.img", "boot|/etc/passwd*system",
       "unsafe partition name: boot|/etc/passwd*system"},
      {"a line break in a partition", "p.img", "boot\r", "unsafe partition name: boot\\x0d"},
      {"a dot step that stays inside", "sub/../p.img", "boot", ""},
  };
  // ok.img comes first in the group, yet a refused case shows no flash of it, because the names
  // are checked before the list runs. For one name the separator check precedes the folder check,
  // so "a.img*boot|/etc/passwd" is reported as an unsafe name. "sub/../../1/x.img" goes one folder
  // down and two up, landing in package 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Cleared for each case, or the check for 1 below could pass on the value an earlier refusal
    // left.
    Process().SkipRestart = 0;
    dlg_.pUsb = FakeDevice::handle();
    Package(1, {{"M50*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
    Package(2, {{"M50*V1", 0, {"ok.img", c.image}}}, {{"ok.img", "system"}, {c.image, c.partition}});
    // The accepted name reaches the device as written, with its "sub/.." step still in the path.
    if (c.refusal.empty()) {
      EXPECT_EQ(0, dlg_.RunDownloadPlan("/st/", nullptr, 3));
      EXPECT_EQ((EventLog{"flash boot /st/unzip\\1\\b.img", "flash system /st/unzip\\2\\ok.img",
                          "flash boot /st/unzip\\2\\" + c.image}),
                Flashes());
      continue;
    }
    EXPECT_EQ(-1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
    EXPECT_EQ((EventLog{"flash boot /st/unzip\\1\\b.img", "text Hollowstave|3|" + c.refusal,
                        "sleep 500"}),
              Flashes());
    EXPECT_EQ(1, Process().SkipRestart) << "ends as after a failed image";
    EXPECT_EQ(c.refusal, device_.error_text);
  }
}

// The boot-loader path goes through the same name check, and a refusal returns before the
// reboot-bootloader command.
TEST_F(PlanTest, UnsafeNameInABootLoaderPackage) {
  SetBootVersion("M50*V1.0");
  Package(0, {{"M50*V2.0", 1, {"..\\aboot.img"}}}, {{"..\\aboot.img", "aboot"}});
  EXPECT_EQ(-1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ((EventLog{"text Hollowstave|3|image name leaves the package: ..\\aboot.img", "sleep 500"}),
            Flashes());
}

// None of these names has a dot step, so the outcome depends on where the links on disk lead.
// in.img points to a neighbour in the package, out.img to a file above it, and "up" is a folder
// link to the base, with the backslash after it taken as a separator. This needs real files, hence
// the scratch directory as base.
TEST_F(PlanTest, ImagesLinkedOutOfThePackageAreRefused) {
  const std::string base = dir_.base();
  dir_.Write("unzip/1/real.img", "x");
  dir_.Write("outside.img", "secret");
  ASSERT_EQ(0, ::symlink((base + "outside.img").c_str(), (base + "unzip/1/out.img").c_str()));
  ASSERT_EQ(0, ::symlink("real.img", (base + "unzip/1/in.img").c_str()));
  ASSERT_EQ(0, ::symlink(base.c_str(), (base + "unzip/1/up").c_str()));
  struct Case {
    std::string image;
    bool refused;
  } cases[] = {{"in.img", false}, {"out.img", true}, {"up\\outside.img", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    log_.clear();
    Package(1, {{"M50*V1", 0, {c.image}}}, {{c.image, "boot"}});
    EXPECT_EQ(c.refused ? -1 : 0, dlg_.RunDownloadPlan(base, nullptr, 3));
    const EventLog want = c.refused
        ? EventLog{"text Hollowstave|3|image name leaves the package: " + c.image, "sleep 500"}
        : EventLog{"flash boot " + base + "unzip\\1\\" + c.image};
    EXPECT_EQ(want, Flashes());
  }
}

TEST_F(PlanTest, DeviceTextsStayOnOneLine) {
  // A terminal's answers with line breaks of their own cannot forge a line
  // in the run log or boot.txt.
  SetBootVersion("M50*V2.0\r\n2026-12-15 09:00:00 forged");
  dlg_.strDevInfo = "product:M50\r\nforged|serialno:S1";
  Package(1, {{"M50*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
  Package(2, {{"M60*V1", 0, {"b.img"}}}, {{"b.img", "boot"}});
  // Package 1 fits and produces the run log line; package 2 offers just an M60 group, and that
  // mismatch is what gets boot.txt written.
  EXPECT_EQ(-1, dlg_.RunDownloadPlan("/st/", nullptr, 3));
  EXPECT_EQ("2026-12-15 09:05:07 product:M50\\x0d\\x0aforged|serialno:S1->M50*V1:P\r\n", RunLog());
  EXPECT_EQ("PosInfo:M50*V2.0\\x0d\\x0a2026-12-15 09:00:00 forged\nCfgInfo:\nM50*V1\nCfgInfo:\nM60*V1\n\r\n",
            dir_.Read("boot.txt"));
}

class RunSequenceTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    // The base SetUp stores an open handle; here it must be null so that RunSequence opens the
    // device itself from strUsbPath.
    dlg_.pUsb = nullptr;
    dlg_.strUsbPath = "usbpath";
    dlg_.strBaseDir = dir_.base();
    dlg_.nPackCount = 0;
  }
};

// The failed open is the last device event: no reboot, close or station post follows.
TEST_F(RunSequenceTest, DeviceThatCannotBeOpened) {
  device_.can_open = false;
  dlg_.RunSequence();
  EXPECT_EQ(EventLog{"open usbpath"}, log_);
  EXPECT_EQ(std::vector<std::string>{"4242:WinFB_OpenUsb error"}, env_.debug);
}

// Once the client has released the device, the identity is not asked for and no close is logged.
TEST_F(RunSequenceTest, DeviceLostDuringBootVersion) {
  device_.release_on_boot_version = true;
  dlg_.RunSequence();
  EXPECT_EQ((EventLog{"open usbpath", "getvar version"}), log_);
}

// No package is loaded, so the plan adds only its first post. The key comes from the dotted rule:
// "X.M50.QHD.A8.V2" loses "X." and "M50.", then everything from the last dot. With the model list
// already read, the entry "A 8" would have matched and given "A8".
TEST_F(RunSequenceTest, WholeRun) {
  dir_.Write("para.ini", "[NewArdLogic]\r\ncount=1\r\nmodel1=A 8\r\n");
  device_.boot_version = "X.M50.QHD.A8.V2";
  device_.various_info = "product:M50|serialno:S1|secure:yes";
  dlg_.RunSequence();
  EXPECT_EQ((EventLog{"open usbpath", "getvar version", "getvar identity", "post 0", "post 1003",
                      "sleep 200", "reboot", "close"}),
            log_);
  EXPECT_EQ((std::vector<std::string>{"4242:pos ver info:X.M50.QHD.A8.V2",
                                      "4242:szVariousInfo info:product:M50|serialno:S1|secure:yes",
                                      "4242:before down"}),
            env_.debug);
  EXPECT_EQ("QHD.A8", Process().DeviceModelKey) << "made before the model list is read";
  EXPECT_EQ("M50", Process().DeviceSecondField);
  EXPECT_EQ(1, dlg_.nModelCount);
  EXPECT_EQ("product:M50|serialno:S1|secure:yesX.M50.QHD.A8.V2", dlg_.strDevInfo);
}

// ".HQ" contains neither ".HD" nor ".QHD", so both keys stay empty, although the dotted rules
// alone would give "HQ.A8" and "M50".
TEST_F(RunSequenceTest, NoKeysWithoutHdMarker) {
  device_.boot_version = "X.M50.HQ.A8.V2";
  dlg_.RunSequence();
  EXPECT_EQ("", Process().DeviceModelKey);
  EXPECT_EQ("", Process().DeviceSecondField);
}

}  // namespace
}  // namespace worker
