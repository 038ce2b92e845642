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

// Two paths lead to this text in the cases below: a result file that says done but lists no
// package, and no result file with 1003 seen but no image finished.
constexpr const char* kNothingFlashed =
    "nothing was flashed: the worker flashed no package to the terminal";

// The two counters turn the repeated 1002 into open and close: equal counts mean the next 1002
// opens an image, unequal ones mean it closes the open one. The test leaves the first image closed
// before it opens a second.
TEST(RunProgressTest, FollowsImageStepsPercentagesAndTheFailureText) {
  RunProgress p;
  // The first 1002 makes the counts 1 and 0, the last one makes them 1 and 1. Closing does not
  // clear the partition, so "system" is still there afterwards.
  for (int64_t v : {0, 0, 1002, 1008, 40, 100, 0, 1006, 1000, 0, 1006, 0, 1002}) p.OnStatus(v);
  EXPECT_EQ(1, p.images_started);
  EXPECT_EQ(1, p.images_done);
  EXPECT_EQ("system", p.partition);
  // This 1002 finds the counts equal at 1, so it opens image 2 and resets percent to -1 and the
  // partition to empty. 1008 names no partition, so the empty name stays visible, and 55 is then
  // the percentage of the new image.
  for (int64_t v : {0, 1002, 1008, 55}) p.OnStatus(v);
  EXPECT_EQ(2, p.images_started);
  EXPECT_EQ(55, p.percent);
  EXPECT_EQ("", p.partition);
  EXPECT_FALSE(p.all_done);
  p.OnStatus(1003);
  EXPECT_TRUE(p.all_done);

  // The prefix with its bar is 12 characters, so the search for the bar after the port starts at
  // index 12 and finds it at 14. The text from 15 on is kept whole, which is why the later "|x"
  // survives.
  p.OnFailureText("Hollowstave|12|remote: data size too large|x");
  EXPECT_EQ("remote: data size too large|x", p.failure_text);
  // Text without the prefix is kept as it came, and it replaces the earlier failure text rather
  // than adding to it.
  p.OnFailureText("something else");
  EXPECT_EQ("something else", p.failure_text);
}

// Each case sets up sources that could disagree, so that a changed order of the checks in
// DecideOutcome shows as a wrong result.
TEST(OutcomeTest, TheResultFileDecidesThenTheExitThenTheNotifications) {
  // The package list is empty here, which turns "done" into a failure; the next helper adds one
  // package so that "done" can stand. Neither sets a serial, so the check for another terminal
  // does not apply.
  auto file = [](const char* end) { return std::optional<WorkerResult>(WorkerResult{end, "", "", {}}); };
  auto flashed = [](const char* end) {
    return std::optional<WorkerResult>(WorkerResult{end, "", "", {{1, "G", "V2"}}});
  };
  RunProgress done_progress;
  done_progress.all_done = true;
  // One finished image is what lets a run without a result file count as done. The progress below
  // reports 1003 with images_done at 0 and must fail instead.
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
  // Some cases carry a second, losing explanation. The boot loader case has the terminal leaving,
  // which is normal for a success and must not matter. The stuck case also has signal 9, the trace
  // of the kill itself, so the stuck flag has to be looked at before the signal. The second case
  // has a finished image in its notifications, yet the file's empty package list wins.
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
    // The last argument is left at its default, whose empty serial switches off the comparison of
    // terminals.
    const Outcome o = DecideOutcome(c.progress, c.result, c.end, c.left);
    EXPECT_EQ(c.want, o.result);
    if (c.want_text) {
      EXPECT_EQ(c.want_text, o.text);
    }
  }
}

// The record names the unit the worker flashed: a result file that names
// another terminal than the one the worker was started for fails the run,
// whatever it says besides.
TEST(OutcomeTest, AResultFromAnotherTerminalIsNeverDone) {
  // Every result here lists a package, so a failed "done" can come only from the terminal
  // comparison and not from the rule that nothing was flashed.
  const std::vector<FlashedPackage> flashed = {{1, "M50*V1.0", "V2.1"}};
  auto opened = [&](const char* end, std::string serial, std::string location) {
    WorkerResult r{end, "", "", flashed};
    // Assigning makes the optional hold a value, which is what marks the result as able to name
    // its terminal; the case of the worker that cannot tell leaves it unset.
    r.serial = std::move(serial);
    r.location = std::move(location);
    return std::optional<WorkerResult>(r);
  };
  const ProcessEnd clean{0, std::nullopt, false};
  struct Case {
    const char* name;
    std::optional<WorkerResult> result;
    StartedFor started_for;
    const char* want;
    std::string want_text;  // empty: not checked
  };
  // Serial and place must both match exactly. Only a physical id that starts with "usb-" gives an
  // expected place; "sim-S1" gives an empty one, so a simulated terminal matches only a result
  // with an empty location. The escape case shows the line break, the quote and the escape byte
  // written as \x0a, \x22 and \x1b, while the printable "[2J" stays as it is.
  const Case cases[] = {
      {"the same USB terminal", opened("done", "SAME1", "usb-3-1"), {"SAME1", "usb-3-1"},
       kResultDone, ""},
      {"the same simulated terminal", opened("done", "VICTIM,0,1,9", ""),
       {"VICTIM,0,1,9", "sim-VICTIM,0,1,9"}, kResultDone, ""},
      {"a twin at another place", opened("done", "SAME1", "usb-3-2"), {"SAME1", "usb-3-1"},
       kResultFailed,
       "flashed a different terminal: expected serial \"SAME1\" at usb-3-1, found serial "
       "\"SAME1\" at usb-3-2"},
      {"the serial cut at its comma", opened("done", "VICTIM", ""),
       {"VICTIM,0,1,9", "sim-VICTIM,0,1,9"}, kResultFailed,
       "flashed a different terminal: expected serial \"VICTIM,0,1,9\" (no USB place), found "
       "serial \"VICTIM\" (no USB place)"},
      {"a USB terminal for a simulated one", opened("done", "S1", "usb-3-4"), {"S1", "sim-S1"},
       kResultFailed, ""},
      {"a simulated terminal for a USB one", opened("done", "S1", ""), {"S1", "usb-3-4"},
       kResultFailed, ""},
      {"serials differ in case only", opened("done", "abc", "usb-3-1"), {"ABC", "usb-3-1"},
       kResultFailed, ""},
      {"device text is escaped", opened("bootloader_updated", "a\nb\"\x1b[2J", "usb-3-1"),
       {"a", "usb-3-1"}, kResultFailed,
       "flashed a different terminal: expected serial \"a\" at usb-3-1, found serial "
       "\"a\\x0ab\\x22\\x1b[2J\" at usb-3-1"},
      {"a failed run keeps its wrong terminal", opened("image_failed", "B", "usb-3-2"),
       {"A", "usb-3-1"}, kResultFailed, ""},
      {"a worker that cannot tell",
       std::optional<WorkerResult>(WorkerResult{"done", "", "", flashed}), {"A", "usb-3-1"},
       kResultDone, ""},
      {"nothing to compare with", opened("done", "B", "usb-3-2"), {}, kResultDone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = DecideOutcome({}, c.result, clean, false, c.started_for);
    EXPECT_EQ(c.want, o.result);
    if (!c.want_text.empty()) {
      EXPECT_EQ(c.want_text, o.text);
    }
    // This also covers the failing cases with no text to compare. For image_failed it proves that
    // the mismatch is reported in place of the ordinary text for a failed image.
    if (c.want == kResultFailed) {
      EXPECT_EQ(0u, o.text.find("flashed a different terminal: ")) << o.text;
    }
  }
}

TEST(WorkerResultTest, AWholeResultIsRead) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/r.json";
  // No file has been written yet. That is a successful read holding an empty optional, which
  // callers must tell apart from an error.
  const auto none = ReadWorkerResult(FileSystem::Default(), path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read. The keys "port" and "usb_path" are not looked up and do no harm.
  std::ofstream(path) << R"({"end":"done","port":3,"usb_path":"x","boot_version":"M50*V1",)"
                         R"("identity":"product:M50\u00e9","packages":[{"slot":1,"group":"G",)"
                         R"("version":"V2"}]})";
  const auto read = ReadWorkerResult(FileSystem::Default(), path);
  ASSERT_TRUE(read.ok()) << read.status().message();
  // This refers into `read`, so `read` must outlive it.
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
    // The part after the common prefix; it names the key, with its list index where there is one.
    const char* reason;
  };
  // An absent key is accepted but a null one is not: {"slot":1} passes without group and version,
  // so the blame falls on packages[1], while "version":null is refused. 4294967296 is a whole
  // number but lies above the int limit of 2147483647, and must be refused rather than wrapped to
  // 0.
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
    const auto read = ReadWorkerResult(FileSystem::Default(), path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(std::string("the worker's result file is unusable: ") + c.reason,
              read.status().message());
  }
  // There, but not to be read: never taken for no file at all.
  std::filesystem::remove(path);
  // The file has to go first, since a directory cannot be created over it. A directory is not a
  // missing path, so the reader goes on to ReadFile and passes its error along.
  std::filesystem::create_directory(path);
  const auto folder = ReadWorkerResult(FileSystem::Default(), path);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ("the worker's result file is unusable: cannot read " + path + ": Is a directory",
            folder.status().message());
}

// What the worker opened comes back as the very bytes (it writes each byte
// outside printable ASCII as \u00XX); a result without it tells nothing.
TEST(WorkerResultTest, TheOpenedTerminalIsReadAsItsBytes) {
  ScratchDir scratch;
  const std::string path = scratch.path() + "/r.json";
  std::ofstream(path) << R"({"end":"done","serial":"A,\u00ff\u00c3\u00a9\u0001\u0080",)"
                         R"("location":"usb-3-1.2","packages":[]})";
  auto read = ReadWorkerResult(FileSystem::Default(), path);
  ASSERT_TRUE(read.ok() && *read) << read.status().message();
  EXPECT_EQ(std::optional<std::string>("A,\xff\xc3\xa9\x01\x80"), (*read)->serial);
  EXPECT_EQ("usb-3-1.2", (*read)->location);
  // Without a serial the optional stays empty, so DecideOutcome has nothing to compare and accepts
  // the terminal.
  std::ofstream(path, std::ios::trunc) << R"({"end":"done","packages":[]})";
  read = ReadWorkerResult(FileSystem::Default(), path);
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ(std::nullopt, (*read)->serial);
  std::ofstream(path, std::ios::trunc) << R"({"end":"done","serial":5})";
  EXPECT_EQ("the worker's result file is unusable: serial is not a text",
            ReadWorkerResult(FileSystem::Default(), path).status().message());
}

TEST(DetectionTest, InterfacePaths) {
  // The vendor id 0x2ab is padded to four digits, and without a USB location the path has no
  // "loc_" part. In the second path each comma of the serial becomes %2C, and bus 3 with ports 1
  // and 2 gives "loc_3-1.2".
  EXPECT_EQ("\\\\?\\usb#vid_02ab&pid_beef#SN1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
            InterfacePathFor(0x2ab, 0xbeef, "SN1"));
  // Device text never splits the worker's command line; a USB terminal is
  // named by its place too.
  EXPECT_EQ("\\\\?\\usb#vid_18d1&pid_4ee0#VICTIM%2C0%2C1%2C9#loc_3-1.2#"
            "{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
            InterfacePathFor(0x18d1, 0x4ee0, "VICTIM,0,1,9", fastboot::UsbLocation{3, {1, 2}}));
}

// The order after the package path is mode, count, port. A default PackageSet gives 0 and 0.
TEST(LauncherTest, WorkerArgumentCarriesThePackageSetAndThePort) {
  EXPECT_EQ("@P,0,0,4", WorkerArgument("P", PackageSet{}, 4));
  EXPECT_EQ("@P,1,2,12", WorkerArgument("P", PackageSet{.mode = 1, .count = 2}, 12));
}

}  // namespace
}  // namespace station
