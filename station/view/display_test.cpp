// The terminal view as one sink of the fan-out: what it prints in each mode,
// while the other sinks (the dashboard) get every event whatever it prints.
#include "station/view/display.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "station/status/recording_status.h"
#include "station/status/status_fan_out.h"

namespace station {
namespace {

using nlohmann::json;

// What the view wrote into `out`, which is closed.
std::string Printed(std::FILE* out) {
  std::rewind(out);
  std::string printed;
  for (int c; (c = std::fgetc(out)) != EOF;) printed += static_cast<char>(c);
  std::fclose(out);
  return printed;
}

PortView PortIn(int port, const std::string& state) {
  PortView view;
  view.port = port;
  view.state = state;
  return view;
}

// Status codes and percentages are not for a person's terminal, but a
// viewer of the dashboard gets them whatever the terminal shows.
TEST(DisplayTest, EverySinkGetsEveryEventWhateverTheTerminalPrints) {
  for (DisplayMode mode : {DisplayMode::kPlain, DisplayMode::kJson}) {
    SCOPED_TRACE(mode == DisplayMode::kPlain ? "plain" : "json");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(nullptr, out);
    Display display(mode, out);
    RecordingStatus web;
    StatusFanOut status({&display, &web});
    status.Started({2, "A1", 7, "@P,0,1,2", ""});
    status.StatusCode({2, 1006});
    status.Progress({2, 55});
    PortView view;
    view.port = 2;
    view.state = "flashing";
    status.PortChanged(view);
    std::vector<std::string> names;
    for (const json& e : web.events) names.push_back(e["event"]);
    EXPECT_EQ((std::vector<std::string>{"started", "status", "progress"}), names);
    EXPECT_EQ(std::vector<PortView>{view}, web.ports);

    const std::string printed = Printed(out);
    EXPECT_NE(std::string::npos, printed.find("started"));
    const bool shown = printed.find("progress") != std::string::npos;
    EXPECT_EQ(mode == DisplayMode::kJson, shown);
    EXPECT_EQ(mode == DisplayMode::kJson, printed.find("1006") != std::string::npos);
  }
}

// Runs waiting for the records file stay in view below the table's rows
// until none waits, not only while their event is among the latest.
TEST(DisplayTest, TheTableKeepsWaitingRecordsInView) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  Display display(DisplayMode::kTable, out);
  const std::string pending = "! 2 records pending: r.sqlite: database is locked\n";
  display.RecordsPending({2, pending.substr(2, pending.size() - 3)});
  display.Tick(0);
  display.RecordsPending({0, ""});
  display.Tick(0);
  const std::string printed = Printed(out);
  const size_t second = printed.rfind("\x1b[J");
  ASSERT_NE(std::string::npos, second) << "drawn twice, the second over the first";
  EXPECT_NE(std::string::npos, printed.substr(0, second).find("\n" + pending));
  EXPECT_EQ(std::string::npos, printed.substr(second).find("\n! ")) << printed.substr(second);
}

// A port held back says why in the table, where its last result would be.
TEST(DisplayTest, TheTableSaysWhyATerminalIsNotStarted) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  Display display(DisplayMode::kTable, out);
  PortView view;
  view.port = 3;
  view.serial = "NOFW1";
  view.state = "no_firmware";
  view.last_result = "done";
  view.reason = "no firmware package installed";
  display.PortChanged(view);
  display.Tick(0);
  const std::string printed = Printed(out);
  EXPECT_NE(std::string::npos, printed.find(" no_firmware ")) << printed;
  EXPECT_NE(std::string::npos, printed.find(" no firmware package installed\n")) << printed;
}

// What is said with no port change (a terminal refused, a warning, a stop)
// is on the table at once, not at the next redraw.
TEST(DisplayTest, TheTableShowsWhatIsSaidAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Display&)> say;
    std::string shown;
  };
  const Case cases[] = {
      {"refused", [](Display& d) { d.Refused({"usb-3-9", "all 16 ports are taken"}); },
       " refused id=usb-3-9 reason=all 16 ports are taken\n"},
      {"warning", [](Display& d) { d.Warning({std::nullopt, "cannot save ports.ini"}); },
       " warning reason=cannot save ports.ini\n"},
      {"stopping", [](Display& d) { d.Stopping({2, {2, 5}}); },
       "text=waiting for the runs on ports 2 and 5 to end; a second Ctrl-C ends them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(nullptr, out);
    Display display(DisplayMode::kTable, out);
    display.PortChanged(PortIn(2, "flashing"));
    display.Tick(0);
    c.say(display);
    const std::string printed = Printed(out);
    const size_t second = printed.rfind("\x1b[J");
    ASSERT_NE(std::string::npos, second) << printed;
    EXPECT_NE(std::string::npos, printed.substr(second).find(c.shown)) << printed;
    EXPECT_NE(std::string::npos, printed.substr(second).find("\n 2 flashing")) << printed;
  }
}

// Under journald each line leads with its priority, so that `journalctl -p
// warning` finds the warnings; only where JOURNAL_STREAM is the very file
// standard output is (a child of the service writing elsewhere keeps plain
// lines).
TEST(DisplayTest, JournalLinesCarryTheirPriority) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  struct stat st {};
  ASSERT_EQ(0, ::fstat(::fileno(out), &st));
  const std::string here = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const int fd = ::fileno(out);
  EXPECT_EQ(DisplayMode::kJournal, DisplayModeFor(false, fd, here.c_str()));
  EXPECT_EQ(DisplayMode::kPlain, DisplayModeFor(false, fd, other.c_str()));
  EXPECT_EQ(DisplayMode::kPlain, DisplayModeFor(false, fd, nullptr));
  EXPECT_EQ(DisplayMode::kPlain, DisplayModeFor(false, fd, "rubbish"));
  EXPECT_EQ(DisplayMode::kJson, DisplayModeFor(true, fd, here.c_str()));

  Display display(DisplayMode::kJournal, out);
  display.Warning({std::nullopt, "disk nearly full"});
  display.Error({3, "cannot start"});
  display.Started({2, "A1", 7, "@P,0,1,2", ""});
  const std::string printed = Printed(out);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(printed.substr(at, end - at));
  }
  ASSERT_EQ(3u, lines.size()) << printed;
  for (const auto& [line, priority] : {std::pair{lines[0], "<4>"}, {lines[1], "<3>"},
                                       {lines[2], "<6>"}}) {
    EXPECT_EQ(0u, line.find(priority)) << line;
    EXPECT_EQ(std::string::npos, line.find('\x1b')) << "no redraws: " << line;
  }
}

}  // namespace
}  // namespace station
