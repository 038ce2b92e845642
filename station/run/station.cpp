// The event loop, the ports and their workers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fastboot/usb_path.h"
#include "platform/profile.h"
#include "platform/runtime_dir.h"
#include "platform/station_messages.h"
#include "platform/station_server.h"
#include "station/common/clock.h"
#include "station/common/exit_codes.h"
#include "station/run/station.h"
#include "station/web/dashboard.h"
#include "station/detect/detection.h"
#include "station/view/display.h"
#include "station/run/launcher.h"
#include "station/packages/packages.h"
#include "station/run/event_queue.h"
#include "station/records/record_sink.h"
#include "station/records/records.h"
#include "station/records/records_pg.h"
#include "station/common/settings.h"
#include "station/run/supervisor.h"

namespace station {
namespace {

using Steady = std::chrono::steady_clock;
using nlohmann::json;

// A worker whose link stays open after its exit is given this long for
// its last packets before the run is closed without them.
constexpr auto kLinkGrace = std::chrono::milliseconds(500);
// Notifications are read and taken in batches at most this often: a busy
// station gets hundreds per second and each wake-up costs more than the
// message. A failure text is answered as soon as it is read.
constexpr auto kQueueBatch = std::chrono::milliseconds(10);
constexpr long kTickMs = 200;

// --- ports and their workers ----------------------------------------------

struct Worker {
  pid_t pid = -1;
  int output_fd = -1;
  std::optional<PackageLock> lock;  // shared, for the run's lifetime
  std::FILE* log = nullptr;
  std::string log_path;  // relative to DIR
  std::string result_path;
  int64_t started_ms = 0;
  Steady::time_point last_activity;
  RunProgress progress;
  int shown_percent = -1;  // the last progress event printed
  int connection = -1;
  bool link_open = false;
  bool exited = false;
  Steady::time_point exited_at;
  ProcessEnd end;
  bool stuck = false;
  bool ended_by_station = false;
  bool left = false;      // the terminal left during the run
  bool returned = false;  // ... and came back before the run ended
};

struct Port {
  int index = 0;
  std::string physical_id;
  bool present = false;
  std::string interface_path;
  std::string serial;
  std::unique_ptr<Worker> worker;
  bool hold = false;     // attached after its run: not run again until it leaves
  bool waiting = false;  // a start deferred by a package change
  std::string last_result;
};

class Station {
 public:
  Station(RunOptions options, Settings settings, std::unique_ptr<Records> records, Display& display,
          Dashboard* dashboard)
      : options_(std::move(options)),
        settings_(std::move(settings)),
        records_(std::move(records)),
        display_(display),
        dashboard_(dashboard),
        port_map_(options_.dir + "/" + kSettingsFile, settings_.ports, settings_.port_map) {}

  int Run(const std::string& caption);

 private:
  void OnRecords(const SinkStatus& status);
  void OnDevice(const DeviceEvent& e);
  void OnLink(const LinkEvent& e);
  void OnSignal(int signo);
  void OnChildren();
  void OnTick();
  void ReadOutput(Port& port);
  void TryStart(Port& port);
  void MaybeFinish(Port& port);
  void Finish(Port& port);
  Port* PortOfPid(int pid);
  PortView ViewOf(const Port& port) const;
  std::vector<PortView> Views() const;
  int Busy() const;

  RunOptions options_;
  Settings settings_;
  std::unique_ptr<Records> records_;
  std::unique_ptr<RecordSink> sink_;
  std::string caption_;
  std::string host_;
  Display& display_;
  Dashboard* dashboard_;  // null without --web
  PortMap port_map_;
  std::map<int, Port> ports_;
  std::map<int, int> pid_port_;         // worker pid -> port
  std::map<int, int> connection_pid_;   // link connection -> worker pid
  int stop_signals_ = 0;
  int run_sequence_ = 0;
  bool table_dirty_ = true;
};

Port* Station::PortOfPid(int pid) {
  auto it = pid_port_.find(pid);
  return it == pid_port_.end() ? nullptr : &ports_.at(it->second);
}

int Station::Busy() const {
  int busy = 0;
  for (const auto& [index, port] : ports_) busy += port.worker != nullptr;
  return busy;
}

void Station::OnDevice(const DeviceEvent& e) {
  const StatusOr<int> index =
      e.arrived ? port_map_.PortFor(e.physical_id) : port_map_.Find(e.physical_id);
  if (!index && !e.arrived) return;  // never had a port: nothing to do
  if (!index) {
    display_.Event(
        {{"event", "refused"}, {"id", e.physical_id}, {"reason", index.status().message()}});
    return;
  }
  Port& port = ports_[*index];
  port.index = *index;
  port.physical_id = e.physical_id;
  table_dirty_ = true;
  if (!e.arrived) {
    if (!port.present) return;
    port.present = false;
    port.hold = false;
    port.waiting = false;
    if (port.worker) {
      port.worker->left = true;
      port.worker->returned = false;
    }
    display_.Event({{"event", "left"}, {"port", port.index}, {"serial", port.serial}});
    return;
  }
  if (port.present) return;
  port.present = true;
  port.interface_path = e.interface_path;
  port.serial = e.serial;
  display_.Event({{"event", "arrived"}, {"port", port.index}, {"serial", e.serial},
                  {"path", e.interface_path}, {"id", e.physical_id}});
  if (port.worker) {
    if (port.worker->left) port.worker->returned = true;
    return;
  }
  port.hold = false;
  TryStart(port);
  if (Status saved = port_map_.SaveNew(); !saved) {
    display_.Event({{"event", "warning"}, {"reason", saved.message()}});
  }
}

void Station::TryStart(Port& port) {
  if (stop_signals_ > 0 || !port.present || port.hold || port.worker) return;
  StatusOr<PackageLock> lock =
      PackageLock::Take(FileSystem::Default(), options_.dir, LockMode::kShared);
  if (!lock.ok()) {
    if (!port.waiting) {
      display_.Event(
          {{"event", "deferred"}, {"port", port.index}, {"reason", lock.status().message()}});
    }
    port.waiting = true;
    return;
  }
  port.waiting = false;
  auto w = std::make_unique<Worker>();
  w->lock = std::move(*lock);
  w->started_ms = WallMs();
  const time_t seconds = static_cast<time_t>(w->started_ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char day[16], stamp[32];
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  std::strftime(stamp, sizeof stamp, "%H%M%S", &utc);
  const std::string folder = std::string("log/runs/") + day;
  ::mkdir((options_.dir + "/log").c_str(), 0755);
  ::mkdir((options_.dir + "/log/runs").c_str(), 0755);
  ::mkdir((options_.dir + "/" + folder).c_str(), 0755);
  const std::string name = std::string(stamp) + "_port" + std::to_string(port.index) + "_" +
                           std::to_string(::getpid()) + "-" + std::to_string(++run_sequence_);
  w->log_path = folder + "/" + name + ".txt";
  w->result_path = options_.dir + "/" + folder + "/" + name + ".result.json";
  w->log = std::fopen((options_.dir + "/" + w->log_path).c_str(), "we");
  const PackageSet packages = CountPackages(FileSystem::Default(), options_.dir);
  const std::string argument = WorkerArgument(port.interface_path, packages, port.index);
  std::string error;
  const auto launched = LaunchWorker(options_.dir, argument, w->result_path, &error);
  if (!launched) {
    if (w->log) std::fclose(w->log);
    port.hold = true;
    port.last_result = "cannot start";
    display_.Event({{"event", "error"}, {"port", port.index}, {"reason", error}});
    return;
  }
  w->pid = launched->pid;
  w->output_fd = launched->output_fd;
  w->last_activity = Steady::now();
  if (w->log) std::fprintf(w->log, "%s\n", argument.c_str());
  pid_port_[w->pid] = port.index;
  port.worker = std::move(w);
  table_dirty_ = true;
  display_.Event({{"event", "started"}, {"port", port.index}, {"serial", port.serial},
                  {"pid", port.worker->pid}, {"argument", argument}});
}

void Station::OnLink(const LinkEvent& e) {
  if (e.kind == LinkEvent::kConnected) {
    connection_pid_[e.connection] = e.pid;
    if (Port* port = PortOfPid(e.pid)) {
      port->worker->connection = e.connection;
      port->worker->link_open = true;
    }
    return;
  }
  auto cp = connection_pid_.find(e.connection);
  Port* port = cp == connection_pid_.end() ? nullptr : PortOfPid(cp->second);
  if (e.kind == LinkEvent::kDisconnected) {
    connection_pid_.erase(e.connection);
    if (port && port->worker->connection == e.connection) {
      port->worker->link_open = false;
      MaybeFinish(*port);
    }
    return;
  }
  if (!port) return;  // a process the station did not start
  Worker& w = *port->worker;
  w.last_activity = Steady::now();
  const auto& p = e.packet;
  if (w.stuck) {
    w.stuck = false;
    display_.Event({{"event", "alive"}, {"port", port->index}});
  }
  table_dirty_ = true;
  if (p.message == platform::UM_PORT_STATUS) {
    const int before_images = w.progress.images_started;
    w.progress.OnStatus(p.lparam);
    if (p.lparam >= 1000) {
      json ev = {{"event", "status"}, {"port", port->index}, {"code", p.lparam}};
      if (w.progress.images_started != before_images) {
        ev = {{"event", "image"}, {"port", port->index}, {"image", w.progress.images_started}};
      }
      if (display_.mode() == DisplayMode::kJson || ev["event"] == "image") display_.Event(ev);
    } else if (display_.mode() == DisplayMode::kJson && p.lparam != w.shown_percent) {
      w.shown_percent = static_cast<int>(p.lparam);
      display_.Event({{"event", "progress"}, {"port", port->index}, {"percent", p.lparam}});
    }
  } else if (p.message == platform::UM_PORT_NO_MATCH) {
    w.progress.no_match = true;
    display_.Event({{"event", "no_match"}, {"port", port->index}});
  } else if (p.message == platform::WM_COPYDATA && p.text) {
    w.progress.OnFailureText(*p.text);
    display_.Event({{"event", "failure_text"}, {"port", port->index},
                    {"text", w.progress.failure_text}});
  }
  // Viewers get every percentage, not only the last of a batch.
  if (dashboard_) dashboard_->UpdatePorts({ViewOf(*port)});
}

void Station::ReadOutput(Port& port) {
  Worker& w = *port.worker;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(w.output_fd, buf, sizeof buf);
    if (n > 0) {
      if (w.log) std::fwrite(buf, 1, static_cast<size_t>(n), w.log);
      w.last_activity = Steady::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    ::close(w.output_fd);  // end of output: the worker and its children are done
    w.output_fd = -1;
    MaybeFinish(port);
    return;
  }
}

void Station::OnChildren() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    Port* port = PortOfPid(pid);
    if (!port) continue;
    Worker& w = *port->worker;
    w.exited = true;
    w.exited_at = Steady::now();
    if (WIFEXITED(status)) w.end.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) w.end.signal = WTERMSIG(status);
    if (w.output_fd >= 0) ReadOutput(*port);
    MaybeFinish(*port);
  }
}

void Station::MaybeFinish(Port& port) {
  Worker* w = port.worker.get();
  if (!w || !w->exited || w->output_fd >= 0) return;
  if (w->link_open && Steady::now() - w->exited_at < kLinkGrace) return;
  Finish(port);
}

void Station::Finish(Port& port) {
  std::unique_ptr<Worker> w = std::move(port.worker);
  pid_port_.erase(w->pid);
  if (w->connection >= 0) connection_pid_.erase(w->connection);
  const auto result = ReadWorkerResult(w->result_path);
  ::unlink(w->result_path.c_str());
  ProcessEnd end = w->end;
  Outcome outcome = DecideOutcome(w->progress, result, end, w->left);
  if (w->ended_by_station && outcome.result != kResultDone && outcome.result != kResultBootloader) {
    outcome = {kResultFailed, "ended by the station's second stop signal"};
  }
  RunRecord record;
  record.station = caption_;
  record.host = host_;
  record.port = port.index;
  record.physical_id = port.physical_id;
  record.interface_path = port.interface_path;
  record.serial = port.serial;
  if (result) {
    record.identity = result->identity;
    record.boot_version = result->boot_version;
    record.packages = result->packages;
  }
  record.result = outcome.result;
  record.failure_text = outcome.text;
  record.exit_code = end.exit_code;
  record.signal = end.signal;
  record.left_during_run = w->left;
  record.started_ms = w->started_ms;
  record.ended_ms = WallMs();
  record.log_path = w->log_path;
  if (w->log) {
    std::fprintf(w->log, "-- %s %s\n", outcome.result.c_str(), outcome.text.c_str());
    std::fclose(w->log);
  }
  w->lock.reset();  // the package lock goes with the run
  if (Status stored = records_->Insert(&record); !stored.ok()) {
    display_.Event({{"event", "error"}, {"port", port.index}, {"reason", stored.message()}});
  } else if (sink_) {
    sink_->Wake();
  }
  port.last_result = outcome.result + (outcome.text.empty() ? "" : ": " + outcome.text);
  table_dirty_ = true;
  json ev = {{"event", "ended"}, {"port", port.index}, {"serial", port.serial},
             {"result", outcome.result}, {"record", record.id},
             {"seconds", static_cast<double>(record.ended_ms - record.started_ms) / 1000.0}};
  if (!outcome.text.empty()) ev["text"] = outcome.text;
  if (end.exit_code) ev["exit_code"] = *end.exit_code;
  if (end.signal) ev["signal"] = *end.signal;
  display_.Event(ev);

  if (!port.present) return;
  // A terminal that went away and came back during the run is a new
  // arrival; after a boot-loader update it comes back by itself for its
  // second run. Otherwise it stays attached and waits to be unplugged.
  if (w->returned) {
    TryStart(port);
  } else if (outcome.result != kResultBootloader) {
    port.hold = true;
  }
}

void Station::OnRecords(const SinkStatus& status) {
  display_.Event({{"event", "records"}, {"text", status.text}, {"reachable", status.reachable},
                  {"queued", status.queued}, {"sent", status.sent}});
  if (dashboard_) dashboard_->SetRecordsStatus(status.text, status.reachable);
}

void Station::OnSignal(int signo) {
  if (signo == SIGCHLD) {
    OnChildren();
    return;
  }
  ++stop_signals_;
  if (stop_signals_ == 1) {
    display_.Event({{"event", "stopping"}, {"running", Busy()}});
  } else if (stop_signals_ == 2) {
    display_.Event({{"event", "ending_workers"}, {"running", Busy()}});
    for (auto& [index, port] : ports_) {
      if (port.worker && !port.worker->exited) {
        port.worker->ended_by_station = true;
        ::kill(-port.worker->pid, SIGKILL);
      }
    }
  }
}

void Station::OnTick() {
  const auto now = Steady::now();
  for (auto& [index, port] : ports_) {
    if (port.waiting) TryStart(port);
    Worker* w = port.worker.get();
    if (!w) continue;
    if (w->exited) {
      MaybeFinish(port);
      continue;
    }
    if (!w->stuck && now - w->last_activity > std::chrono::seconds(settings_.stuck_seconds)) {
      w->stuck = true;
      table_dirty_ = true;
      display_.Event({{"event", "stuck"}, {"port", port.index}, {"serial", port.serial},
                      {"silent_seconds", settings_.stuck_seconds}});
      if (settings_.kill_stuck) {
        w->end.killed_as_stuck = true;
        ::kill(-w->pid, SIGKILL);
      }
    }
  }
  if (display_.mode() == DisplayMode::kTable) {
    // Elapsed times move: the table is redrawn every tick while busy.
    if (table_dirty_ || Busy() > 0) display_.Table(Views(), WallMs());
    table_dirty_ = false;
  }
}

std::vector<PortView> Station::Views() const {
  std::vector<PortView> out;
  for (const auto& [index, port] : ports_) out.push_back(ViewOf(port));
  return out;
}

PortView Station::ViewOf(const Port& port) const {
  PortView v;
  v.port = port.index;
  v.serial = port.serial;
  v.last_result = port.last_result;
  if (const Worker* w = port.worker.get()) {
    v.state = w->stuck ? "stuck" : "flashing";
    v.percent = w->progress.percent;
    v.failure_text = w->progress.failure_text;
    if (w->progress.images_started > 0) {
      v.image = "#" + std::to_string(w->progress.images_started) +
                (w->progress.partition.empty() ? "" : " " + w->progress.partition);
    }
    v.started_ms = w->started_ms;
  } else if (port.waiting) {
    v.state = "waiting";
  } else if (port.present) {
    v.state = port.hold ? "attached" : "present";
  } else {
    v.state = "empty";
  }
  return v;
}

int Station::Run(const std::string& caption) {
  EventQueue queue;
  LinkObserver observer(queue);
  std::string error;
  caption_ = caption;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  host_ = host;
  auto server = platform::StationServer::Publish(platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kStations),
                                                 caption, platform::AnswerPolicy{}, &error);
  if (!server) {
    std::fprintf(stderr, "hollowstave: %s\n", error.c_str());
    return kExitFailure;
  }
  server->SetReadInterval(kQueueBatch);
  std::thread link([&] { server->Run(observer, std::nullopt); });

  SimulatedDetector simulated;
  std::vector<DeviceEvent> initial;
  const std::string device_dir = platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kDevices);
  if (!simulated.Start(device_dir, &initial, &error)) {
    display_.Event({{"event", "warning"}, {"reason", error}});
  }
  UsbDetector usb(settings_.vidpid, [&queue](DeviceEvent e) { queue.Push(std::move(e)); });
  std::string usb_error;
  const bool usb_on = usb.Start(&usb_error);

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&signals, s);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec tick{{0, kTickMs * 1000000}, {0, kTickMs * 1000000}};
  ::timerfd_settime(timer_fd, 0, &tick, nullptr);

  json ready = {{"event", "ready"}, {"caption", caption}, {"dir", options_.dir},
                {"ports", settings_.ports}, {"devices", device_dir},
                {"link", server->socket_path()}};
  ready["usb"] = usb_on ? std::string("on") : "off: " + usb_error;
  if (!options_.db.empty()) ready["db"] = MaskUri(options_.db);
  if (dashboard_) ready["web"] = dashboard_->url();
  display_.Event(ready);
  if (!options_.db.empty()) {
    sink_ = std::make_unique<RecordSink>(options_.dir, options_.db, caption_, host_,
                                         [&queue](const SinkStatus& s) {
                                           queue.Push(RecordsEvent{s});
                                         });
    if (Status started = sink_->Start(); !started.ok()) {
      display_.Event({{"event", "error"}, {"reason", started.message()}});
      sink_.reset();
    }
  }
  for (const DeviceEvent& e : initial) OnDevice(e);

  std::vector<pollfd> fds;
  std::vector<int> fd_port;
  Steady::time_point queue_open = Steady::now();
  while (stop_signals_ == 0 || Busy() > 0) {
    const auto now = Steady::now();
    const bool take_queue = now >= queue_open;
    fds = {{signal_fd, POLLIN, 0}, {take_queue ? queue.fd() : -1, POLLIN, 0},
           {timer_fd, POLLIN, 0}, {simulated.fd(), POLLIN, 0}};
    fd_port.assign(fds.size(), 0);
    for (const auto& [index, port] : ports_) {
      if (port.worker && port.worker->output_fd >= 0) {
        fds.push_back({port.worker->output_fd, POLLIN, 0});
        fd_port.push_back(index);
      }
    }
    const int timeout =
        take_queue ? -1
                   : static_cast<int>(
                         std::chrono::ceil<std::chrono::milliseconds>(queue_open - now).count());
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) == sizeof info) {
        OnSignal(static_cast<int>(info.ssi_signo));
      }
    }
    if (fds[1].fd >= 0 && fds[1].revents) {
      queue_open = Steady::now() + kQueueBatch;
      for (QueuedEvent& e : queue.Take()) {
        if (auto* d = std::get_if<DeviceEvent>(&e)) {
          if (stop_signals_ == 0 || !d->arrived) OnDevice(*d);
        } else if (auto* r = std::get_if<RecordsEvent>(&e)) {
          OnRecords(r->status);
        } else {
          OnLink(std::get<LinkEvent>(e));
        }
      }
    }
    if (fds[3].fd >= 0 && fds[3].revents) {
      for (const DeviceEvent& e : simulated.Read()) {
        if (stop_signals_ == 0 || !e.arrived) OnDevice(e);
      }
    }
    for (size_t i = 4; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = ports_.find(fd_port[i]);
      if (it != ports_.end() && it->second.worker && it->second.worker->output_fd == fds[i].fd) {
        ReadOutput(it->second);
      }
    }
    if (fds[2].revents) {
      uint64_t expirations;
      [[maybe_unused]] ssize_t n = ::read(timer_fd, &expirations, sizeof expirations);
      OnTick();
    }
    if (dashboard_) dashboard_->UpdatePorts(Views());
  }
  sink_.reset();  // sends a run that has just ended
  server->Stop();
  link.join();
  ::close(timer_fd);
  ::close(signal_fd);
  if (display_.mode() == DisplayMode::kTable) display_.Table(Views(), WallMs());
  display_.Event({{"event", "stopped"}});
  return kExitOk;
}

}  // namespace

int RunStation(const RunOptions& options, Settings settings, std::unique_ptr<Records> records,
               Display& display, Dashboard* dashboard, const std::string& caption) {
  Station station(options, std::move(settings), std::move(records), display, dashboard);
  return station.Run(caption);
}

}  // namespace station
