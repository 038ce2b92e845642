// The terminal view as one sink of the fan-out: what it prints in each mode,
// while the other sinks (the dashboard) get every event whatever it prints.
#include "station/view/display.h"

#include <gtest/gtest.h>

#include <cstdio>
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
    status.Started({2, "A1", 7, "@P,0,1,2"});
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

}  // namespace
}  // namespace station
