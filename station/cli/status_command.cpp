// `hollowstave status [DIR]`: asks the station running in DIR, through its
// dashboard, for its ports, running workers and pending records.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/cli/station_client.h"
#include "station/common/device_text.h"
#include "station/common/file_system.h"
#include "station/common/settings.h"
#include "station/run/station_lock.h"

namespace station {
namespace {

constexpr int kExitNoStation = 3;

constexpr const char* kUsage =
    "usage: hollowstave status [DIR]\n"
    "\n"
    "Asks the station running in DIR (default: the current directory) for its\n"
    "ports, their terminals and states, its running workers and the records\n"
    "waiting to be stored. The station is asked through its dashboard (web= in\n"
    "station.ini, or run --web), with station.ini's web_token; a station that\n"
    "serves none is named, but cannot be asked. Run it as a user that may read\n"
    "DIR's station.ini.\n"
    "\n"
    "exit codes: 0 a station runs there (shown), 1 it runs but did not answer,\n"
    "2 bad arguments, 3 no station runs there\n";

using nlohmann::json;

// A missing key or a value that is not a string reads as empty. The escaping sits here so that
// texts from the dashboard reach the terminal without raw control bytes.
std::string Text(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? EscapedDeviceText(j[key].get<std::string>()) : "";
}

// Prints one row per port and counts the running workers on the way, so the total comes from the
// same answer as the rows.
void PrintPorts(const json& ports) {
  int running = 0;
  std::printf("%4s  %-12s %-20s %s\n", "port", "state", "serial", "progress / last result");
  for (const json& p : ports) {
    // A start time above zero marks a run under way; a port without the field counts as idle.
    const bool runs = p.value("started_ms", int64_t{0}) > 0;
    running += runs ? 1 : 0;
    std::string detail = Text(p, "last_result");
    if (runs) {
      // -1 stands for no known progress and prints nothing, while 0 still shows as "0% ". A
      // running port with percent 42, image A and reason B reads "42% A (B)"; its last result is
      // replaced.
      const int percent = p.value("percent", -1);
      detail = (percent >= 0 ? std::to_string(percent) + "% " : std::string()) + Text(p, "image");
    }
    if (!Text(p, "reason").empty()) detail += " (" + Text(p, "reason") + ")";
    std::printf("%4d  %-12s %-20s %s\n", p.value("port", 0), Text(p, "state").c_str(),
                Text(p, "serial").c_str(), detail.c_str());
  }
  std::printf("running workers: %d\n", running);
}

// Succeeds once a station is known to run, even if it has no dashboard to ask; only a dashboard
// that fails to answer makes this a failure.
int Show(const std::string& dir, const RunningStation& running) {
  std::printf("a station runs in %s (pid %d)", dir.c_str(), running.pid);
  if (running.dashboard_url.empty()) {
    std::printf(", serving no dashboard: set web= in station.ini to ask it\n");
    return kExitOk;
  }
  std::printf(", dashboard %s\n", running.dashboard_url.c_str());
  // Unreadable settings: asked without a token, the dashboard says if it
  // needs one.
  const StatusOr<Settings> settings = LoadSettings(FileSystem::Default(), dir);
  const std::string token = settings.ok() ? settings->web_token : std::string();
  const StatusOr<json> status = AskStation(running.dashboard_url, token, "/api/status");
  // A failed first request is passed on as this result, and the second is not sent. The one check
  // below therefore covers both, and status may be dereferenced after it.
  const StatusOr<json> ports =
      status.ok() ? AskStation(running.dashboard_url, token, "/api/ports") : status.status();
  if (!ports.ok()) {
    std::fprintf(stderr, "hollowstave status: %s\n", ports.status().message().c_str());
    return kExitFailure;
  }
  std::printf("caption: %s\n", Text(*status, "caption").c_str());
  std::printf("records: %s\n", Text(*status, "records").c_str());
  // The joined text is a temporary that lives until the printf call ends, so its c_str() stays
  // valid while it is printed.
  std::printf("pending records: %lld%s\n",
              static_cast<long long>(status->value("records_pending", int64_t{0})),
              Text(*status, "records_pending_text").empty()
                  ? ""
                  : (" (" + Text(*status, "records_pending_text") + ")").c_str());
  // An answer without ports prints the header and zero running workers.
  PrintPorts(ports->value("ports", json::array()));
  return kExitOk;
}

}  // namespace

int StatusCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  // Help was handled above, so any other argument with a leading dash is a usage error; a
  // directory named that way has to be given as ./-name.
  if (args.size() > 1 || (args.size() == 1 && args[0].starts_with("-"))) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // Trailing slashes are then cut, so "line1//" becomes "line1", but a lone "/" stays the root
  // directory.
  std::string dir = args.empty() ? "." : args[0];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::optional<RunningStation> running = FindRunningStation(dir);
  if (!running) {
    std::printf("no station runs in %s\n", dir.c_str());
    return kExitNoStation;
  }
  return Show(dir, *running);
}

}  // namespace station
