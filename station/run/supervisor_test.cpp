// What a run's notifications, result file and exit add up to.
#include "station/run/supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "station/detect/detection.h"
#include "station/run/launcher.h"
#include "platform/testing/scratch_dir.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

constexpr const char* kNothingFlashed =
    "nothing was flashed: the worker flashed no package to the terminal";

TEST(RunProgressTest, FollowsImageStepsPercentagesAndTheFailureText) {
  RunProgress p;
  for (int64_t v : {0, 0, 1002, 1008, 40, 100, 0, 1006, 1000, 0, 1006, 0, 1002}) p.OnStatus(v);
  EXPECT_EQ(1, p.images_started);
  EXPECT_EQ(1, p.images_done);
  EXPECT_EQ("system", p.partition);
  for (int64_t v : {0, 1002, 1008, 55}) p.OnStatus(v);
  EXPECT_EQ(2, p.images_started);
  EXPECT_EQ(55, p.percent);
  EXPECT_EQ("", p.partition);
  EXPECT_FALSE(p.all_done);
  p.OnStatus(1003);
  EXPECT_TRUE(p.all_done);

  p.OnFailureText("Hollowstave|12|remote: data size too large|x");
  EXPECT_EQ("remote: data size too large|x", p.failure_text);
  p.OnFailureText("something else");
  EXPECT_EQ("something else", p.failure_text);
}

TEST(OutcomeTest, TheResultFileDecidesThenTheExitThenTheNotifications) {
  auto file = [](const char* end) { return std::optional<WorkerResult>(WorkerResult{end, "", "", {}}); };
  auto flashed = [](const char* end) {
    return std::optional<WorkerResult>(WorkerResult{end, "", "", {{1, "G", "V2"}}});
  };
  RunProgress done_progress;
  done_progress.all_done = true;
  done_progress.images_started = done_progress.images_done = 1;
  RunProgress done_without_images;
  done_without_images.all_done = true;
  RunProgress failed_progress;
  failed_progress.failure_text = "remote: locked";
  const ProcessEnd clean{0, std::nullopt, false};
  struct Case {
    const char* name;
    RunProgress progress;
    std::optional<WorkerResult> result;
    ProcessEnd end;
    bool left;
    const char* want;
    const char* want_text;  // nullptr: any
  };
  const Case cases[] = {
      {.name = "done", .progress = {}, .result = flashed("done"), .end = clean, .left = false,
       .want = kResultDone, .want_text = ""},
      {.name = "done with no package flashed", .progress = done_progress, .result = file("done"),
       .end = clean, .left = false, .want = kResultFailed, .want_text = kNothingFlashed},
      {.name = "boot loader", .progress = {}, .result = flashed("bootloader_updated"),
       .end = clean, .left = true, .want = kResultBootloader, .want_text = ""},
      {.name = "image failed", .progress = failed_progress, .result = file("image_failed"),
       .end = clean, .left = false, .want = kResultFailed, .want_text = "remote: locked"},
      {.name = "pulled", .progress = {}, .result = file("image_failed"), .end = clean,
       .left = true, .want = kResultFailed, .want_text = "the terminal left during the run"},
      {.name = "no match", .progress = {}, .result = file("no_match"), .end = clean, .left = false,
       .want = kResultNoMatch, .want_text = nullptr},
      {.name = "open failed", .progress = {}, .result = file("open_failed"), .end = clean,
       .left = false, .want = kResultFailed, .want_text = "the worker could not open the terminal"},
      {.name = "signal beats the notifications", .progress = done_progress, .result = std::nullopt,
       .end = {std::nullopt, 11, false}, .left = false, .want = kResultCrashed, .want_text = nullptr},
      {.name = "exit code without a file", .progress = {}, .result = std::nullopt,
       .end = {1, std::nullopt, false}, .left = false, .want = kResultCrashed, .want_text = nullptr},
      {.name = "killed as stuck", .progress = {}, .result = std::nullopt,
       .end = {std::nullopt, 9, true}, .left = false, .want = kResultStuck, .want_text = nullptr},
      {.name = "no file, 1003 seen", .progress = done_progress, .result = std::nullopt,
       .end = clean, .left = false, .want = kResultDone, .want_text = ""},
      {.name = "no file, 1003 without an image", .progress = done_without_images,
       .result = std::nullopt, .end = clean, .left = false, .want = kResultFailed,
       .want_text = kNothingFlashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = DecideOutcome(c.progress, c.result, c.end, c.left);
    EXPECT_EQ(c.want, o.result);
    if (c.want_text) {
      EXPECT_EQ(c.want_text, o.text);
    }
  }
}

TEST(WorkerResultTest, AWholeResultIsRead) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/r.json";
  const auto none = ReadWorkerResult(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  std::ofstream(path) << R"({"end":"done","port":3,"usb_path":"x","boot_version":"M50*V1",)"
                         R"("identity":"product:M50\u00e9","packages":[{"slot":1,"group":"G",)"
                         R"("version":"V2"}]})";
  const auto read = ReadWorkerResult(path);
  ASSERT_TRUE(read.ok()) << read.status().message();
  const std::optional<WorkerResult>& r = *read;
  ASSERT_TRUE(r);
  EXPECT_EQ("done", r->end);
  EXPECT_EQ("M50*V1", r->boot_version);
  EXPECT_EQ("product:M50\xc3\xa9", r->identity);
  ASSERT_EQ(1u, r->packages.size());
  EXPECT_EQ("V2", r->packages[0].version);
}

// A file that is there but unusable is no result, and says why: it must
// never throw out of the station's loop.
TEST(WorkerResultTest, AFileOfTheWrongShapeIsRefusedWithItsReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"end":"done","packages":[)", "not JSON"},
      {R"(["end","done"])", "not a JSON object"},
      {R"({"identity":"x"})", "end is missing"},
      {R"({"end":5})", "end is not a text"},
      {R"({"end":"done","identity":5})", "identity is not a text"},
      {R"({"end":"done","boot_version":["M50"]})", "boot_version is not a text"},
      {R"({"end":"done","packages":"x"})", "packages is not a list"},
      {R"({"end":"done","packages":[5]})", "packages[0] is not an object"},
      {R"({"end":"done","packages":[{"slot":1},{"slot":"2"}]})",
       "packages[1].slot is not a whole number"},
      {R"({"end":"done","packages":[{"slot":1.5}]})", "packages[0].slot is not a whole number"},
      {R"({"end":"done","packages":[{"slot":4294967296}]})",
       "packages[0].slot is not a whole number"},
      {R"({"end":"done","packages":[{"slot":1,"group":5}]})", "packages[0].group is not a text"},
      {R"({"end":"done","packages":[{"version":null}]})", "packages[0].version is not a text"},
  };
  ScratchDir scratch;
  const std::string path = scratch.path() + "/r.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path, std::ios::trunc) << c.text;
    const auto read = ReadWorkerResult(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(std::string("the worker's result file is unusable: ") + c.reason,
              read.status().message());
  }
}

TEST(DetectionTest, DeviceNamesAndInterfacePaths) {
  uint16_t vid = 0, pid = 0;
  std::string instance;
  EXPECT_TRUE(ParseDeviceName("18d1_4ee0_T1", &vid, &pid, &instance));
  EXPECT_EQ(0x18d1, vid);
  EXPECT_EQ(0x4ee0, pid);
  EXPECT_EQ("T1", instance);
  for (const char* name : {".18d1_4ee0_T1", "18D1_4ee0_T1", "18d1_4ee0_", "18d1-4ee0-T1",
                           "18d1_4ee0_.hidden", "x"}) {
    EXPECT_FALSE(ParseDeviceName(name, &vid, &pid, &instance)) << name;
  }
  EXPECT_EQ("\\\\?\\usb#vid_02ab&pid_beef#SN1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
            InterfacePathFor(0x2ab, 0xbeef, "SN1"));
}

TEST(LauncherTest, WorkerArgumentCarriesThePackageSetAndThePort) {
  EXPECT_EQ("@P,0,0,4", WorkerArgument("P", PackageSet{}, 4));
  EXPECT_EQ("@P,1,2,12", WorkerArgument("P", PackageSet{.mode = 1, .count = 2}, 12));
}

}  // namespace
}  // namespace station
