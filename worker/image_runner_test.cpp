// The image runner and the end of a run, against a scripted device.
#include <gtest/gtest.h>

#include "worker/testing_env.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

using testing::EventLog;
using testing::FakeDevice;

// Drives RunImageList and FinishRun with a scripted device and checks what they do from the
// outside. The device, the env and the station window all write to one log, so comparing it whole
// checks the order across them: status posts, flashes, failure text and pauses. Tests that loop
// over cases reuse a single dialog, so they clear the log and set the dialog, process and device
// values they depend on before each case.
class ImageRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().Reset(&env_);
    env_.log = &log_;
    dlg_.pStationWnd = std::make_unique<testing::RecordingWindow>(&log_);
    dlg_.nPort = 3;
    // A non-null handle, so that a test can see a failed run set pUsb to null.
    dlg_.pUsb = FakeDevice::handle();
  }
  // Members are built in this order and destroyed in reverse: the device and the dialog take
  // pointers to those above them, so log_ must come first and dlg_ last.
  EventLog log_;
  testing::RecordingEnv env_;
  FakeDevice device_{&log_};
  CHollowstave_2Dlg dlg_{&env_, &device_};
};

// Each image is announced by 0 and 1002, and a success posts the pair once more. The failing
// "system" posts only the 0 before its text, and "userdata" is never flashed because the run stops
// at the first failure.
TEST_F(ImageRunnerTest, SecondOfThreeFails) {
  device_.flashes["system"] = {-1, "remote: partition locked"};
  EXPECT_EQ(-1, dlg_.RunImageList("/p/boot.img*boot|/p/system.img*system|/p/user.img*userdata|"));
  EXPECT_EQ((EventLog{"post 0", "post 1002", "flash boot /p/boot.img", "post 0", "post 1002",
                      "post 0", "post 1002", "flash system /p/system.img", "post 0",
                      "text Hollowstave|3|remote: partition locked", "sleep 500"}),
            log_);
  EXPECT_EQ(nullptr, dlg_.pUsb);
  EXPECT_EQ(3, device_.last_port);
}

// An empty error text skips SendFailureText, so neither a text nor its pause appears in the log.
TEST_F(ImageRunnerTest, FailureWithoutTextPostsOnlyTheZero) {
  device_.flashes["boot"] = {-1, ""};
  EXPECT_EQ(-1, dlg_.RunImageList("/p/boot.img*boot|"));
  EXPECT_EQ((EventLog{"post 0", "post 1002", "flash boot /p/boot.img", "post 0"}), log_);
}

TEST_F(ImageRunnerTest, LongErrorTextIsCut) {
  device_.flashes["boot"] = {-1, std::string(200, 'e')};
  dlg_.RunImageList("/p/boot.img*boot|");
  // Entry 4 follows the two opening posts, the flash and the closing 0. The limit of 127 applies
  // to the device's text alone, not to the caption and port in front of it.
  EXPECT_EQ("text Hollowstave|3|" + std::string(127, 'e'), log_[4]);
}

// Both filters match by substring: "aboot_a" is skipped along with "aboot", and "userdata_b"
// passes as a data partition.
TEST_F(ImageRunnerTest, Filters) {
  struct Case {
    const char* name;
    int device_newer;
    int filter_mode;
    std::vector<std::string> flashed;
  } cases[] = {
      {.name = "nothing filtered",
       .device_newer = 0,
       .filter_mode = -1,
       .flashed = {"aboot", "aboot_a", "boot", "system", "userdata_b", "splash"}},
      {.name = "device newer skips aboot",
       .device_newer = 1,
       .filter_mode = -1,
       .flashed = {"boot", "system", "userdata_b", "splash"}},
      {.name = "data partitions only",
       .device_newer = 0,
       .filter_mode = 1,
       .flashed = {"userdata_b", "splash"}},
      {.name = "mode 0 and 2 filter too",
       .device_newer = 1,
       .filter_mode = 2,
       .flashed = {"userdata_b", "splash"}},
      {.name = "other modes filter nothing",
       .device_newer = 0,
       .filter_mode = 3,
       .flashed = {"aboot", "aboot_a", "boot", "system", "userdata_b", "splash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    dlg_.bDeviceNewer = c.device_newer;
    Process().PartitionFilterMode = c.filter_mode;
    EXPECT_EQ(0, dlg_.RunImageList("a*aboot|b*aboot_a|c*boot|d*system|e*userdata_b|f*splash|"));
    std::vector<std::string> flashed;
    for (const std::string& e : log_) {
      // Takes the partition out of an entry: in "flash boot c" the name starts at 6 and ends
      // before the next space.
      if (e.rfind("flash ", 0) == 0) flashed.push_back(e.substr(6, e.find(' ', 6) - 6));
    }
    EXPECT_EQ(c.flashed, flashed);
  }
}

// An item needs a "*", but its partition may be empty, which shows as two spaces in the log, and
// the last "|" may be missing. The NUL case passes an explicit length because a plain literal
// would already end at the NUL, before RunImageList could cut it.
TEST_F(ImageRunnerTest, ItemSplitting) {
  struct Case {
    std::string list;
    EventLog flashes;
  } cases[] = {
      {"", {}},
      {"no star at all|", {}},
      {"/p/a.img*|", {"flash  /p/a.img"}},
      {"/p/a.img*boot|trailing", {"flash boot /p/a.img"}},
      {"/p/a.img*boot", {"flash boot /p/a.img"}},
      {std::string("/p/a.img*boot|\0/p/b.img*system|", 32), {"flash boot /p/a.img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    log_.clear();
    EXPECT_EQ(0, dlg_.RunImageList(c.list));
    EventLog flashes;
    for (const std::string& e : log_) {
      if (e.rfind("flash", 0) == 0) flashes.push_back(e);
    }
    EXPECT_EQ(c.flashes, flashes);
  }
}

// Pairs sit on either side of a limit. The last list is 10 bytes of valid item plus 4086 of filler
// without a "*", 4096 in all, so its length alone refuses it. No flash may appear in a refused
// list's log, even when its first items would fit.
TEST_F(ImageRunnerTest, ListsBeyondTheLimitsAreRefusedWhole) {
  std::string fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one += "/p/" + std::to_string(i) + "*boot|";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "/p/" + std::to_string(i) + "*boot|";
  struct Case {
    const char* name;
    std::string list;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"50 items", fifty, ""},
      {"51 items", fifty_one, "too many images (51)"},
      {"255-byte path", std::string(255, 'p') + "*boot|", ""},
      {"256-byte path", std::string(256, 'p') + "*boot|", "image path too long (256 bytes)"},
      {"31-byte partition", "/p/a*" + std::string(31, 'q') + "|", ""},
      {"32-byte partition", "/p/a*" + std::string(32, 'q') + "|",
       "partition name too long: " + std::string(32, 'q')},
      {"4096-byte list", "/p/a*boot|" + std::string(4086, 'z'), "image list too long (4096 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A refusal sets pUsb to null, so the handle is restored for every case.
    dlg_.pUsb = FakeDevice::handle();
    const int result = dlg_.RunImageList(c.list);
    if (c.refusal.empty()) {
      EXPECT_EQ(0, result);
      continue;
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ((EventLog{"post 0", "text Hollowstave|3|" + c.refusal, "sleep 500"}), log_);
    // The reason also goes to the device's error text, not just to the station.
    EXPECT_EQ(c.refusal, device_.error_text);
  }
}

// Result 0 announces the end and pauses, and result 1 skips the reboot. Either a set SkipRestart
// or a released device suppresses both reboot and close.
TEST_F(ImageRunnerTest, FinishRun) {
  struct Case {
    const char* name;
    int result;
    int skip_restart;
    bool released;
    EventLog events;
    // Defaults to false so that only the row about a failing restart has to name it.
    bool reboot_loses_device = false;
  } cases[] = {
      {.name = "success", .result = 0, .skip_restart = 0, .released = false,
       .events = {"post 1003", "sleep 200", "reboot", "close"}},
      {.name = "boot loader updated", .result = 1, .skip_restart = 0, .released = false,
       .events = {"close"}},
      {.name = "image failed", .result = -1, .skip_restart = 1, .released = false,
       .events = {}},
      {.name = "no fitting group", .result = -1, .skip_restart = 0, .released = false,
       .events = {"reboot", "close"}},
      {.name = "success, device gone", .result = 0, .skip_restart = 0, .released = true,
       .events = {"post 1003", "sleep 200"}},
      {.name = "boot loader command lost the device", .result = 1, .skip_restart = 0, .released = true,
       .events = {}},
      // The failed restart already freed the handle; closing it again
      // would free it twice.
      {.name = "restart lost the device", .result = 0, .skip_restart = 0, .released = false,
       .events = {"post 1003", "sleep 200", "reboot"}, .reboot_loses_device = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Process().SkipRestart = c.skip_restart;
    device_.released = c.released;
    device_.release_on_reboot = c.reboot_loses_device;
    dlg_.FinishRun(c.result);
    EXPECT_EQ(c.events, log_);
    // The dialog ends with the same code whatever the result was, so the modal result does not
    // tell how the run went.
    EXPECT_EQ(CHollowstave_2Dlg::kIdCancel, dlg_.ModalResult());
  }
}

}  // namespace
}  // namespace worker
