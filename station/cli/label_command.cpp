// `hollowstave label DIR PORT TEXT`: binds a unit's label to the port of the
// station running in DIR, through its dashboard, as a scan into the port's
// tile does.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/cli/station_client.h"
#include "station/common/decimal.h"
#include "station/common/device_text.h"
#include "station/common/file_system.h"
#include "station/common/settings.h"
#include "station/common/unit_label.h"
#include "station/run/station_lock.h"

namespace station {
namespace {

// Sends one label to the dashboard of a running station. The arguments are checked first, then the
// running station is looked up by its directory, and the token from that directory's settings goes
// along with the request. The dashboard does the binding, so nothing is written here. Exit code 3
// lets a caller tell a station that is not running from one that refused.
constexpr int kExitNoStation = 3;

constexpr const char* kUsage =
    "usage: hollowstave label DIR PORT TEXT\n"
    "\n"
    "Binds the label TEXT (a board serial, a MAC, an order number: what a\n"
    "scanner reads) to the unit on PORT of the station running in DIR: to the\n"
    "run on that port, or to its next run when none runs. The record keeps it\n"
    "(hollowstave records DIR --label TEXT). The station is asked through its\n"
    "dashboard (web= in station.ini, or run --web), which takes labels only\n"
    "with station.ini's web_token; run it as a user that may read station.ini.\n"
    "\n"
    "exit codes: 0 bound, 1 the station refused it or did not answer, 2 bad\n"
    "arguments, 3 no station runs there\n";

}  // namespace

int LabelCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  // Text that is no number in range becomes 0, which is below the first port, so the test below
  // catches it. The arguments are indexed only when there are exactly three.
  const int port = args.size() == 3 ? ParseDecimalIn(args[1], 1, kMaxPorts).value_or(0) : 0;
  // With the wrong number of arguments an error stands in for the label; its empty text is not
  // shown, because the count is looked at first.
  const StatusOr<std::string> label =
      args.size() == 3 ? CheckLabel(args[2]) : StatusOr<std::string>(Status::Error(""));
  if (args.size() != 3 || port < 1 || port > kMaxPorts || !label.ok()) {
    // One reason is given, in the order count, port, label. A wrong count has no reason line, as
    // the usage that follows says enough.
    const std::string why = args.size() != 3 ? ""
                            : port < 1 || port > kMaxPorts
                                ? "PORT is a number from 1 to " + std::to_string(kMaxPorts) + "\n"
                                : label.status().message() + "\n";
    std::fprintf(stderr, "hollowstave label: %s%s", why.c_str(), kUsage);
    return kExitUsage;
  }
  std::string dir = args[0];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::optional<RunningStation> running = FindRunningStation(dir);
  if (!running) {
    std::fprintf(stderr, "hollowstave label: no station runs in %s\n", dir.c_str());
    return kExitNoStation;
  }
  // A station can run without a dashboard, and then there is no address to ask. This is a failure,
  // not kExitNoStation, because a station was found.
  if (running->dashboard_url.empty()) {
    std::fprintf(stderr,
                 "hollowstave label: the station in %s serves no dashboard: set web= and "
                 "web_token in station.ini to label units\n",
                 dir.c_str());
    return kExitFailure;
  }
  // Settings that cannot be read do not stop the command: the request goes out with an empty token
  // and the answer decides.
  const StatusOr<Settings> settings = LoadSettings(FileSystem::Default(), dir);
  const std::string token = settings.ok() ? settings->web_token : std::string();
  const auto answer = AskStation(running->dashboard_url, token, "/api/label",
                                 nlohmann::json{{"port", port}, {"label", *label}});
  if (!answer.ok()) {
    std::fprintf(stderr, "hollowstave label: %s\n", answer.status().message().c_str());
    return kExitFailure;
  }
  // The label came from a scanner or a command line, so it is printed in quoted form.
  std::printf("port %d: label %s\n", port, QuotedDeviceText(*label).c_str());
  return kExitOk;
}

}  // namespace station
