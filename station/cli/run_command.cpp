// `hollowstave run DIR [--ports N] [--json]`: options and wiring; the
// station itself is run/station.h.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/profile.h"
#include "platform/runtime_dir.h"
#include "station/cli/commands.h"
#include "station/common/db_uri.h"
#include "station/common/settings.h"
#include "station/common/start_lines.h"
#include "station/common/station_files.h"
#include "station/records/records.h"
#include "station/run/station.h"
#include "station/run/station_lock.h"
#include "station/status/status_fan_out.h"
#include "station/view/display.h"
#include "station/web/dashboard.h"
#include "station/web/dashboard_status.h"

namespace station {
namespace {

constexpr const char* kRunUsage =
    "usage: hollowstave run DIR [--ports N] [--json] [--db postgresql://...]\n"
    "                           [--web HOST:PORT] [--web-default HOST]\n"
    "  Runs the station in DIR: publishes the station link under para.ini's\n"
    "  caption, detects terminals (simulated ones in the device directory,\n"
    "  real ones over USB), starts a worker per terminal and records every run\n"
    "  in DIR/records.sqlite.\n"
    "  --ports N   number of ports (default: station.ini's ports, else 16)\n"
    "  --json      one JSON object per event on standard output\n"
    "  --db URI    also store the records in the line's PostgreSQL database\n"
    "              (default: station.ini's db); runs wait in records.sqlite\n"
    "              while it cannot be reached\n"
    "  --web HOST:PORT  serve the read-only dashboard there (docs/dashboard.md;\n"
    "              default: station.ini's web); an address other than 127.0.0.1\n"
    "              or ::1 needs station.ini's web_token\n"
    "  --web-default HOST  without --web or station.ini's web, serve the\n"
    "              dashboard on HOST at a port from 8000 to 8999 fixed by DIR's\n"
    "              last name (the service passes 127.0.0.1; docs/install.md)\n"
    "  Ctrl-C, SIGTERM or SIGHUP: no new terminals, wait for the running\n"
    "  workers, exit;\n"
    "  a second one ends the workers.\n"
    "exit codes: 0 stopped, 1 could not start, 2 bad arguments or a value in\n"
    "station.ini that its key does not take\n";

std::optional<RunOptions> ParseRunOptions(const Args& args, std::string* error) {
  RunOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--web") {
      if (i + 1 >= args.size()) {
        *error = "--web takes HOST:PORT";
        return std::nullopt;
      }
      auto address = ParseWebAddress(args[++i]);
      if (!address.ok()) {
        *error = "--web " + args[i] + ": " + address.status().message();
        return std::nullopt;
      }
      o.web = *address;
    } else if (a == "--web-default") {
      const auto host = i + 1 < args.size() ? ParseWebHost(args[i + 1])
                                            : StatusOr<std::string>(Status::Error("none given"));
      if (!host.ok()) {
        *error = "--web-default takes a HOST: " + host.status().message();
        return std::nullopt;
      }
      o.web_default_host = *host;
      ++i;
    } else if (a == "--ports") {
      if (i + 1 >= args.size()) {
        *error = "--ports takes a number";
        return std::nullopt;
      }
      const int n = platform::ParseDecimal(args[++i]);
      if (n < 1 || n > kMaxPorts) {
        *error = "--ports takes a number from 1 to " + std::to_string(kMaxPorts);
        return std::nullopt;
      }
      o.ports = n;
    } else if (a == "--db") {
      if (i + 1 >= args.size() || !IsDatabaseUri(args[i + 1])) {
        *error = "--db takes a postgresql:// URI";
        return std::nullopt;
      }
      o.db = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else if (o.dir.empty()) {
      o.dir = a;
    } else {
      *error = "one station directory only";
      return std::nullopt;
    }
  }
  if (o.dir.empty()) {
    *error = "give the station directory";
    return std::nullopt;
  }
  return o;
}

std::string ReadCaption(const std::string& dir) {
  std::ifstream in(dir + "/para.ini", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The worker reads it through a 256-byte buffer.
  std::string caption = platform::Profile::Parse(text.str()).Find("PARA", "caption").value_or("");
  return caption.substr(0, 255);
}

// `*bound` from the environment variable `name` when it holds a positive
// number; left as it is otherwise.
void EnvBound(const char* name, size_t* bound) {
  const char* text = std::getenv(name);
  const int n = text ? platform::ParseDecimal(text) : 0;
  if (n > 0) *bound = static_cast<size_t>(n);
}

// The dashboard when --web or station.ini's web= asks for one (the command
// line wins), null when neither does. The reason it cannot start names the
// address and where it was given.
StatusOr<std::unique_ptr<Dashboard>> StartDashboard(const RunOptions& options,
                                                    const Settings& settings,
                                                    const std::string& caption) {
  std::optional<WebAddress> address = options.web ? options.web : settings.web;
  std::string given = options.web    ? "--web " + address->ToString()
                      : settings.web ? std::string(kSettingsFile) + " web=" + address->ToString()
                                     : "";
  if (!address && !options.web_default_host.empty()) {
    address = WebAddress{options.web_default_host, InstanceWebPort(options.dir)};
    given = "--web-default " + address->ToString();
  }
  if (!address) return std::unique_ptr<Dashboard>();
  given = ShownSettingValue(given, settings);
  DashboardOptions web;
  web.address = *address;
  web.token = settings.web_token;
  web.dir = options.dir;
  web.caption = caption;
  web.fade_minutes = settings.dashboard_fade_minutes;
  web.labels = options.labels;
  web.log_folders = {options.dir + "/" + kRunLogFolder,
                     platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kStations) +
                         "/" + kRunLogsElsewhere};
  // The dashboard's bounds, as knobs for tests and for lines with slow
  // viewers or big machines (docs/dashboard.md).
  EnvBound("HOLLOWSTAVE_WEB_VIEWER_QUEUE", &web.viewer_queue);
  EnvBound("HOLLOWSTAVE_WEB_MAX_VIEWERS", &web.max_viewers);
  EnvBound("HOLLOWSTAVE_WEB_MAX_QUERIES", &web.max_queries);
  auto dashboard = Dashboard::Start(std::move(web));
  if (!dashboard.ok()) return dashboard.status().Prefixed(given + ": ");
  return dashboard;
}

// The station directory as an absolute path, once it is one: the worker
// and para.ini are there.
StatusOr<std::string> StationDirectory(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return Status::Error(dir + ": " + std::strerror(errno));
  const std::string path = real;
  std::free(real);
  struct stat st {};
  if (::stat((path + "/" + kWorkerName).c_str(), &st) != 0 ||
      ::stat((path + "/" + kStationSettingsFile).c_str(), &st) != 0) {
    return Status::Error(path + " is not a station directory (no " + kWorkerName +
                         " or para.ini; see hollowstave init)");
  }
  return path;
}

// Signals are taken by the loop through a signalfd; blocked before any
// thread starts so that every thread inherits the mask.
void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  // A hang-up (the ssh session or terminal window closed) stops the
  // station as SIGTERM does: the runs under way end and are recorded.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// The terminal view and, with a dashboard, its viewers get the same events
// whatever the terminal shows.
int RunWithViewers(RunOptions options, Settings settings, std::unique_ptr<Records> records,
                   const StationLock& lock) {
  // Labels scanned into the dashboard reach the station's loop here.
  LabelDesk labels;
  options.labels = &labels;
  const bool tty = ::isatty(STDOUT_FILENO);
  Display display(DisplayModeFor(options.json, STDOUT_FILENO, std::getenv("JOURNAL_STREAM")),
                  stdout, TerminalTakesColour(tty, std::getenv("TERM"), std::getenv("NO_COLOR")));
  const std::string caption = ReadCaption(options.dir);
  auto started = StartDashboard(options, settings, caption);
  if (!started.ok()) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + started.status().message());
    return kExitFailure;
  }
  std::unique_ptr<Dashboard> dashboard = std::move(started).value();
  if (dashboard) {
    if (Status told = lock.Advertise(options.dir, dashboard->url()); !told) {
      PrintStartLine(LinePriority::kWarning,
                     "hollowstave run: warning: hollowstave status cannot find the dashboard: " +
                         told.message());
    }
  }
  std::optional<DashboardStatus> web_status;
  std::vector<StationStatus*> sinks = {&display};
  if (dashboard) sinks.push_back(&web_status.emplace(*dashboard));
  StatusFanOut status(std::move(sinks));
  return RunStation(options, std::move(settings), std::move(records), status,
                    dashboard ? dashboard->url() : "", caption);
}

}  // namespace

int RunCommand(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kRunUsage, stdout);
    return kExitOk;
  }
  std::string error;
  auto options = ParseRunOptions(args, &error);
  if (!options) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + error + "\n" + kRunUsage);
    return kExitUsage;
  }
  auto dir = StationDirectory(options->dir);
  if (!dir.ok()) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + dir.status().message());
    return kExitFailure;
  }
  options->dir = *dir;
  // Held until the station has ended: its workers and records are its own.
  auto lock = StationLock::Take(options->dir);
  if (!lock.ok()) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + lock.status().message());
    return kExitFailure;
  }
  const StatusOr<std::string> settings_text = ReadSettingsText(FileSystem::Default(), options->dir);
  if (!settings_text.ok()) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + settings_text.status().message());
    return kExitFailure;
  }
  // A value that does not fit is a setting to correct, not a station to
  // run on a guess (ports=sixteen once started one with no port at all).
  const std::string settings_path = options->dir + "/" + kSettingsFile;
  auto settings = ParseSettings(settings_path, *settings_text);
  if (!settings) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + settings.status().message());
    return kExitUsage;
  }
  for (const std::string& warning : UnknownSettingWarnings(*settings_text)) {
    PrintStartLine(LinePriority::kWarning,
                   "hollowstave run: warning: " + settings_path + ": " + warning);
  }
  if (options->ports) settings->ports = *options->ports;
  if (options->db.empty()) options->db = settings->db;
  auto records = Records::Open(options->dir, RecordsAccess::kWrite);
  if (!records.ok()) {
    PrintStartLine(LinePriority::kError, "hollowstave run: " + records.status().message());
    return kExitFailure;
  }
  BlockStopSignals();
  return RunWithViewers(*options, std::move(*settings), std::move(*records), *lock);
}

}  // namespace station
