// The action queue over a scripted driver: order, console lines, station
// posts, stopping at failures, the fatal-error path and the clock.
#include "fastboot/command_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "fastboot/client_fixture.h"
#include "fastboot/protocol.h"

namespace fastboot::testing {
namespace {

// Runs the fastboot action queue against a scripted USB driver, a recording window and a stepped
// clock, so that sent commands, console lines and posts can be compared exactly. A typical test
// appends actions, scripts the device's packets in the order they will be read, opens a handle,
// calls ExecuteQueue and then checks what was recorded. The test body and the queue share the one
// State(), whose queue keeps its actions after a run.
class QueueTest : public ClientTest {
 protected:
  void QueueImage(const char* partition, const std::string& image) {
    FastbootAction* download = AppendAction(State(), ActionKind::kDownload, "%s", "");
    // The action borrows the image's bytes, so the string passed in must stay alive and unchanged
    // until the queue has run.
    download->data = image.data();
    download->size = static_cast<uint32_t>(image.size());
    // Whole kilobytes, rounded down: 8192 bytes show as 8 KB, 100 bytes as 0 KB.
    download->message = MakeActionMessage(State(), "sending '%s' (%d KB)", partition,
                                          static_cast<int>(image.size() / 1024));
    FastbootAction* flash = AppendAction(State(), ActionKind::kCommand, "flash:%s", partition);
    flash->message = MakeActionMessage(State(), "writing '%s'", partition);
  }
  void QueueQuery(const char* variable) {
    FastbootAction* query = AppendAction(State(), ActionKind::kQuery, "getvar:%s", variable);
    query->query_copy = variable;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& w : driver_.writes) {
      // Size alone separates commands from image data, so a test image must be larger than 64
      // bytes or it would be listed as a command.
      if (w.bytes.size() <= 64) commands.push_back(w.bytes);
    }
    return commands;
  }
};

TEST_F(QueueTest, EmptyQueueDoesNothing) {
  UsbHandle* handle = Open();
  EXPECT_EQ(ExecuteQueue(State(), handle), 0);
  EXPECT_EQ(err_.Text(), "");
  EXPECT_TRUE(window_.posts.empty());
  CloseUsbHandle(State(), handle);
}

TEST_F(QueueTest, DownloadAndFlashOfBoot) {
  const std::string image(8192, 'b');
  // The percentage is taken from this total. 8192 / 100 rounds down to 81, and 8192 / 81 rounds
  // down to 101, hence a value above 100 in the posts.
  State().progress.image_size = 8192;
  QueueImage("boot", image);
  // The device's side in reading order: DATA accepts the announced 0x2000 = 8192 bytes, the first
  // OKAY confirms the received data and the second answers the flash command.
  driver_.Packet("DATA00002000");
  driver_.Packet("OKAY");
  driver_.Packet("OKAY");
  UsbHandle* handle = Open();
  EXPECT_EQ(ExecuteQueue(State(), handle), 0);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"download:00002000", "flash:boot"}));
  EXPECT_EQ(driver_.writes[1].bytes, image);
  // 1008, the data phase's percentage (8192 / 81: the divisor is rounded
  // down), then 1000 and no partition code.
  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{1008, 101, 1000}));
  for (const auto& post : window_.posts) EXPECT_EQ(post.wparam, kPort);
  // Each clock reading moves 0.25 s: start, result, start, result, total.
  EXPECT_EQ(err_.Text(),
            "sending 'boot' (8 KB)...\n"
            "OKAY [  0.250s]\n"
            "writing 'boot'...\n"
            "OKAY [  0.250s]\n"
            "finished. total time: 1.000s\n");
  CloseUsbHandle(State(), handle);
}

TEST_F(QueueTest, FollowedPartitionsAreAnnouncedByQueueAndSender) {
  struct Case {
    const char* partition;
    std::vector<int64_t> posts;
  };
  // For the first three names the queue posts 0 and the partition's code before its 1000, and the
  // sender then posts the pair again. For system_b the queue finds no match and posts 1000 alone,
  // so the pair comes once, after it.
  const Case cases[] = {
      {"system", {0, 1006, 1000, 0, 1006}},
      {"userdata", {0, 1007, 1000, 0, 1007}},
      {"vendor", {0, 1013, 1000, 0, 1013}},
      {"system_b", {1000, 0, 1006}},  // only the sender compares prefixes
      {"boot", {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    // The whole list of posts is compared, so each case needs a fresh fixture. The first case
    // repeats the set-up the framework has already done.
    SetUp();
    AppendAction(State(), ActionKind::kCommand, "flash:%s", c.partition);
    driver_.Packet("OKAY");
    UsbHandle* handle = Open();
    EXPECT_EQ(ExecuteQueue(State(), handle), 0);
    EXPECT_EQ(window_.LParams(), c.posts);
    CloseUsbHandle(State(), handle);
    // ExecuteQueue leaves its actions in place, so the finished flash is dropped before the next
    // case appends its own.
    ClearActionQueue(State());
  }
}

TEST_F(QueueTest, FailingQueryStopsTheQueueBeforeAnyDownload) {
  const std::string image(100, 'i');
  QueueQuery("version");
  QueueImage("boot", image);
  driver_.Packet("FAILnope");
  UsbHandle* handle = Open();
  EXPECT_EQ(ExecuteQueue(State(), handle), -1);
  EXPECT_EQ(Commands(), std::vector<std::string>{"getvar:version"});
  // The query has no message, so no "..." line comes first. A total of one 0.25 s step means two
  // clock readings: reporting FAILED takes none.
  EXPECT_EQ(err_.Text(),
            "FAILED (remote: nope)\n"
            "finished. total time: 0.250s\n");
  EXPECT_EQ(ErrorText(), "remote: nope");
  CloseUsbHandle(State(), handle);
}

TEST_F(QueueTest, FailingCommandReturnsWithoutTheTotalTime) {
  AppendAction(State(), ActionKind::kCommand, "flash:boot")->message = "writing 'boot'";
  AppendAction(State(), ActionKind::kCommand, "reboot");
  // A bare FAIL carries no reason, so the text becomes "remote failure" instead of "remote: " and
  // the device's words.
  driver_.Packet("FAIL");
  UsbHandle* handle = Open();
  EXPECT_EQ(ExecuteQueue(State(), handle), -1);
  // Unlike a refused query, a refused command returns before the line with the total time.
  EXPECT_EQ(err_.Text(), "writing 'boot'...\nFAILED (remote failure)\n");
  EXPECT_EQ(Commands(), std::vector<std::string>{"flash:boot"});
  CloseUsbHandle(State(), handle);
}

TEST_F(QueueTest, CallbacksSeeTheResponseOrTheErrorText) {
  // The callback is a plain function pointer, so its lambda cannot capture. A static list is
  // reachable without a capture, but it outlives the test and has to be cleared at the start.
  static std::vector<std::pair<int, std::string>> seen;
  seen.clear();
  const ActionCallback record = [](FastbootAction*, int status, const char* text) {
    seen.emplace_back(status, text);
    // ExecuteQueue goes by what the callback returns, not by the status passed in: 0 here turns
    // two failures into a successful run.
    return 0;  // keep going whatever happened
  };
  QueueQuery("product");
  AppendAction(State(), ActionKind::kCommand, "oem unlock");
  // An empty download fails without reading a packet, so two scripted answers are enough for three
  // actions.
  AppendAction(State(), ActionKind::kDownload, "%s", "")->size = 0;  // fails at once
  for (FastbootAction* a = State().queue_head.get(); a; a = a->next.get()) {
    a->callback = record;
  }
  driver_.Packet("OKAYP300");
  driver_.Packet("FAILlocked");
  UsbHandle* handle = Open();
  EXPECT_EQ(ExecuteQueue(State(), handle), 0);
  // The third entry repeats "remote: locked" because the empty download sets no error text of its
  // own, and the callback is handed the latest one.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                      {0, "P300"}, {-1, "remote: locked"}, {-1, "remote: locked"}}));
  CloseUsbHandle(State(), handle);
}

TEST_F(QueueTest, CommandLengthLimitOfAppendedActions) {
  const std::string fits(57, 'p');  // "flash:" + 57 = 63 characters
  FastbootAction* action = AppendAction(State(), ActionKind::kCommand, "flash:%s", fits.c_str());
  EXPECT_EQ(std::strlen(action->command), 63u);
  EXPECT_EQ(action->start, -1);
  EXPECT_EQ(action->callback, &ReportActionResult);
  EXPECT_EQ(State().queue_tail, action);

  // One letter more gives 6 + 58 = 64 characters, which leaves no room for the terminator within
  // the 64 bytes named in the message.
  const std::string too_long(58, 'p');
  // The statement runs in a child process whose standard error is matched, so the console has to
  // be pointed at stderr inside the block. The parent's state stays as it was.
  EXPECT_EXIT(
      {
        State().console_err = stderr;
        AppendAction(State(), ActionKind::kCommand, "flash:%s", too_long.c_str());
      },
      ::testing::ExitedWithCode(1),
      "^error: Command length \\(64\\) exceeds maximum size \\(64\\)\n$");
}

TEST_F(QueueTest, FatalErrorsEndTheProcessWithCodeOne) {
  // The message brings its own newline and FatalError adds another, hence two at the end of the
  // pattern.
  EXPECT_EXIT(
      {
        State().console_err = stderr;
        FatalError(State(), "cannot open '%s'\n", "a.img");
      },
      ::testing::ExitedWithCode(1), "^error: cannot open 'a.img'\n\n$");

  // A kind outside the enumeration stands in the queue until it is run. AppendAction accepts it,
  // and ExecuteQueue ends the process when it reaches it.
  AppendAction(State(), ActionKind::kCommand, "x")->kind = static_cast<ActionKind>(99);
  EXPECT_EXIT(
      {
        State().console_err = stderr;
        ExecuteQueue(State(), nullptr);
      },
      ::testing::ExitedWithCode(1), "error: bogus action\n$");
  EXPECT_TRUE(window_.posts.empty());
}

// A test or fuzz target keeps its process: the hook takes over after the
// message, with the status the process would have ended with.
TEST_F(QueueTest, FatalErrorsGoThroughTheStateHook) {
  struct Ended {
    int status;
  };
  // FatalError is declared noreturn, so a replacement hook must not return either. Throwing leaves
  // the call and brings the status along.
  State().fatal_exit = [](int status) { throw Ended{status}; };
  try {
    AppendAction(State(), ActionKind::kCommand, "flash:%s", std::string(58, 'p').c_str());
    ADD_FAILURE() << "the command that does not fit was queued";
  } catch (const Ended& ended) {
    EXPECT_EQ(ended.status, 1);
  }
  EXPECT_EQ(err_.Text(), "error: Command length (64) exceeds maximum size (64)\n");
  State().Reset();
  EXPECT_EQ(State().fatal_exit, &ClientState::ExitProcess) << "a fresh process exits again";
}

TEST_F(QueueTest, MessagesAreCutTo255Characters) {
  EXPECT_EQ(MakeActionMessage(State(), "%s", std::string(300, 'm').c_str()).size(), 255u);
}

TEST_F(QueueTest, ClockReadsLocalTimeWithMilliseconds) {
  // With a step of zero the clock stands still at its base time, which the fields below spell out:
  // year 1900 + 124 = 2024, month 2 counted from 0 = March.
  env_.step_ms = 0;
  std::tm expected{};
  expected.tm_year = 124;
  expected.tm_mon = 2;
  expected.tm_mday = 1;
  expected.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies, so the test does not
  // depend on the local time zone.
  expected.tm_isdst = -1;
  EXPECT_DOUBLE_EQ(ClockSeconds(State()), static_cast<double>(std::mktime(&expected)));
  env_.step_ms = 1500;
  // One reading of 1500 ms puts the clock 1.5 s past the base, which shows that the milliseconds
  // are kept as a fraction.
  env_.readings = 1;
  EXPECT_DOUBLE_EQ(ClockSeconds(State()), static_cast<double>(std::mktime(&expected)) + 1.5);
}

TEST_F(QueueTest, ClearingALongQueueDoesNotRecurse) {
  // Actions own their successors, so plain destruction of the head would nest one destructor call
  // per action and could exhaust the stack at this length. ClearActionQueue has to unlink them in
  // a loop.
  for (int i = 0; i < 200000; ++i) AppendAction(State(), ActionKind::kCommand, "reboot");
  ClearActionQueue(State());
  EXPECT_EQ(State().queue_head, nullptr);
  EXPECT_EQ(State().queue_tail, nullptr);
}

}  // namespace
}  // namespace fastboot::testing
