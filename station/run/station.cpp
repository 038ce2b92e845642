// The station: routes each event of the loop to its port and its run,
// starts workers and records their runs.
#include "station/run/station.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "platform/profile.h"
#include "platform/runtime_dir.h"
#include "platform/station_messages.h"
#include "platform/station_server.h"
#include "station/common/clock.h"
#include "station/common/db_uri.h"
#include "station/common/exit_codes.h"
#include "station/common/failure_advice.h"
#include "station/common/file_system.h"
#include "station/common/start_lines.h"
#include "station/common/station_files.h"
#include "station/detect/detection.h"
#include "station/detect/hub_power.h"
#include "station/line/line_sync.h"
#include "station/packages/packages.h"
#include "station/records/record_keeper.h"
#include "station/records/mes_sink.h"
#include "station/records/record_sink.h"
#include "station/run/alerts.h"
#include "station/run/event_queue.h"
#include "station/run/hub_pacing.h"
#include "station/run/launcher.h"
#include "station/run/log_pruning.h"
#include "station/run/port.h"
#include "station/run/port_lock.h"
#include "station/run/power_cycle.h"
#include "station/run/reactor.h"
#include "station/run/run_log.h"
#include "station/run/supervisor.h"
#include "station/run/worker_run.h"
#include "station/status/status_json.h"

namespace station {
namespace {

using Steady = std::chrono::steady_clock;

// A worker whose link stays open after its exit is given this long for
// its last packets before the run is closed without them.
constexpr auto kLinkGrace = std::chrono::milliseconds(500);
// Notifications are read and taken in batches at most this often: a busy
// station gets hundreds per second and each wake-up costs more than the
// message. A failure text is answered as soon as it is read.
constexpr auto kQueueBatch = std::chrono::milliseconds(10);
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kStaggerCheckMin = std::chrono::milliseconds(20);
// How long a power-cycled port stays off: long enough for a unit to lose
// its state, as the common hub tools wait.
constexpr auto kPowerOffTime = std::chrono::seconds(2);
// Below the station link's folder (one the station owns): the run logs and
// result files of runs whose log folder in DIR the station cannot write.

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

class Station {
 public:
  Station(RunOptions options, Settings settings, std::unique_ptr<Records> records,
          StationStatus& status, FileSystem& fs)
      : options_(std::move(options)),
        settings_(std::move(settings)),
        alerts_(settings_),
        records_(std::move(records)),
        status_(status),
        fs_(fs),
        keeper_(*records_, fs_, options_.dir),
        port_map_(fs_, options_.dir, settings_.ports,
                  ReadPortMap(fs_, options_.dir, settings_.port_map)),
        pruner_(fs_, options_.dir, settings_.log_keep_days),
        port_power_(settings_.power_cycle ? UsbPortPower() : nullptr),
        cycler_(settings_.power_cycle, port_power_.get(),
                std::chrono::seconds(settings_.stuck_seconds), kPowerOffTime) {}

  int Run(const std::string& caption, const std::string& web_url);

 private:
  // Start and loop.
  Status Listen();
  void Ready(const std::string& link, const std::string& devices, const std::string& usb,
             const std::string& web_url);
  void StartSink(EventQueue& queue);
  void StartMes(EventQueue& queue);
  void WakeSinks();
  void StartLineSync(EventQueue& queue);
  Status Loop();

  // Routing.
  void OnQueue(EventQueue& queue);
  void OnDevice(const DeviceEvent& e);
  void OnArrived(Port& port, const DeviceEvent& e);
  void OnLeft(Port& port);
  void OnLink(const LinkEvent& e);
  void OnLinkClosed(int connection);
  void OnMessage(Port& port, const platform::station_wire::Packet& p);
  void OnPortStatus(Port& port, int64_t value);
  void OnRecords(const SinkStatus& s, Outbox outbox);
  void OnAlertTrouble(const std::string& text);
  // The alerts `input` raises or clears: to the status, and to alert_url=.
  void Alerts(const AlertInput& input);
  void OnLabel(const LabelEvent& e);
  bool HeldForLabel(Port& port);
  void OnSignal(int signo);
  void OnChildren();
  void OnOutput(int index);
  void OnTick();
  void PruneLogs();

  // Runs.
  void TryStart(Port& port);
  StatusOr<std::unique_ptr<PortLock>> ClaimPort(int index);
  void FindLeftRuns();
  void RecordLeftRun(Port& port, const HeldRun& left);
  bool HeldForFirmware(Port& port, const PackageSet& packages);
  bool HeldForTrust(Port& port, const StartTrust& trust);
  bool HeldForHub(Port& port);
  void StartQueued();
  std::unique_ptr<WorkerRun> NewRun(const Port& port, PackageLock lock);
  void Watch(Port& port, std::unique_ptr<WorkerRun> run);
  void DrainOutput(Port& port);
  void ShowLastRuns();
  void CheckSilence(Port& port, Steady::time_point now);
  void ShowPowerCycle(const CycleOutcome& outcome);
  void ShowPowerBack(const std::vector<PowerBack>& ports);
  void MaybeFinish(Port& port);
  void Finish(Port& port);
  Attempt NextAttempt(const Port& port, const Attempt& last, const RunRecord& record) const;
  std::optional<WorkerResult> TakeResult(int port, const std::string& path, bool expected,
                                         std::string* no_result);
  void Store(RunRecord& record);
  // The runs waiting for the file, when their time has come, or `now`.
  void RetryRecords(bool now = false);
  void ShowPending();
  bool KeepsRunning() const;
  void LeaveWaitingRuns();
  void Ended(Port& port, const RunRecord& record);
  void EndWorkers();

  Port& PortAt(int index) { return ports_.try_emplace(index, index).first->second; }
  Port* PortOfPid(int pid);
  Port* PortOfConnection(int connection);
  void Publish(Port& port);
  int Busy() const;
  std::vector<int> RunningPorts() const;
  bool stopping() const { return stop_signals_ > 0; }

  RunOptions options_;
  Settings settings_;
  AlertRules alerts_;
  std::unique_ptr<Records> records_;
  std::unique_ptr<RecordSink> sink_;
  std::unique_ptr<RecordSink> mes_;
  std::unique_ptr<AlertSender> alert_sender_;
  std::unique_ptr<LineSync> line_;
  StationStatus& status_;
  FileSystem& fs_;
  RecordKeeper keeper_;
  PendingRecords shown_pending_;
  std::string run_logs_elsewhere_;
  RecordedBy recorded_by_;
  PortMap port_map_;
  LogPruner pruner_;
  std::unique_ptr<PortPower> port_power_;  // only with power_cycle=1
  PowerCycler cycler_;
  Reactor reactor_;
  Reactor::Id queue_reader_ = 0;
  std::map<int, Port> ports_;
  std::map<int, Reactor::Id> output_readers_;  // port -> its worker's output
  std::map<int, int> pid_port_;                // worker pid -> port
  std::map<int, int> connection_pid_;          // link connection -> worker pid
  std::set<int> orphaned_ports_;  // held by a worker an earlier station left
  // Port -> the terminal a run recorded for an earlier station was for,
  // until a terminal next arrives there.
  std::map<int, std::string> left_terminals_;
  int stop_signals_ = 0;
  int run_sequence_ = 0;
  uint64_t hub_tickets_ = 0;  // the last ticket a port waiting for its hub got
};

// --- start and loop ---------------------------------------------------------

int Station::Run(const std::string& caption, const std::string& web_url) {
  recorded_by_ = {caption, HostName()};
  // Checked before any thread starts: without its signals the station
  // could not be stopped, without its tick never see a stuck worker,
  // without its queue never hear a worker.
  EventQueue queue;
  Status listening = queue.Open();
  // Closed on every way out: the dashboard may outlive the queue.
  struct CloseDesk {
    LabelDesk* desk;
    ~CloseDesk() {
      if (desk) desk->Close();
    }
  } close_desk{options_.labels};
  if (listening.ok() && options_.labels) {
    options_.labels->Open(
        [&queue](int port, std::string label) { queue.Push(LabelEvent{port, std::move(label)}); });
  }
  if (listening.ok()) listening = Listen();
  // Runs an earlier station left waiting come first; a journal that cannot
  // be read would be lost to the next clearing of it.
  const StatusOr<int> unreadable = keeper_.Load();
  if (listening.ok() && !unreadable.ok()) listening = unreadable.status();
  if (!listening.ok()) {
    PrintStartLine(LinePriority::kError, "hollowstave: " + listening.message());
    return kExitFailure;
  }
  std::string error;
  const std::string stations =
      platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kStations);
  run_logs_elsewhere_ = stations + "/" + kRunLogsElsewhere;
  auto server =
      platform::StationServer::Publish(stations, caption, platform::AnswerPolicy{}, &error);
  if (!server) {
    PrintStartLine(LinePriority::kError, "hollowstave: " + error);
    return kExitFailure;
  }
  LinkObserver observer(queue);
  server->SetReadInterval(kQueueBatch);
  std::thread link([&] { server->Run(observer, std::nullopt); });

  SimulatedDetector simulated;
  std::vector<DeviceEvent> initial;
  const std::string devices =
      platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kDevices);
  if (!simulated.Start(devices, &initial, &error)) status_.Warning({std::nullopt, error});
  UsbDetector usb(settings_.vidpid, [&queue](DeviceEvent e) { queue.Push(std::move(e)); });
  std::string usb_error;
  const bool usb_on = usb.Start(&usb_error);

  Ready(server->socket_path(), devices, usb_on ? "on" : "off: " + usb_error, web_url);
  if (*unreadable > 0) {
    status_.Warning({std::nullopt, std::to_string(*unreadable) + " lines of " +
                                       kPendingRecordsFile + " were no whole runs: moved to " +
                                       kUnreadablePendingFile});
  }
  RetryRecords();
  ShowLastRuns();
  StartSink(queue);
  StartMes(queue);
  if (!settings_.alert_url.empty()) {
    alert_sender_ = std::make_unique<AlertSender>(
        AlertTarget{.url = settings_.alert_url,
                    .token = settings_.alert_token,
                    .timeout = std::chrono::seconds(settings_.http_timeout_seconds)},
        [&queue](const std::string& text) { queue.Push(AlertTroubleEvent{text}); });
  }
  StartLineSync(queue);
  FindLeftRuns();
  for (const DeviceEvent& e : initial) OnDevice(e);
  queue_reader_ = reactor_.AddReader(queue.fd(), [this, &queue] { OnQueue(queue); });
  if (simulated.fd() >= 0) {
    reactor_.AddReader(simulated.fd(), [this, &simulated] {
      for (const DeviceEvent& e : simulated.Read()) OnDevice(e);
    });
  }
  const Status ended = Loop();
  if (!ended.ok()) status_.Error({std::nullopt, ended.message()});
  // No port is left without power.
  ShowPowerBack(cycler_.PowerOnAll());
  LeaveWaitingRuns();
  line_.reset();
  sink_.reset();  // sends a run that has just ended
  mes_.reset();
  alert_sender_.reset();
  server->Stop();
  link.join();
  status_.Stopped();
  return ended.ok() ? kExitOk : kExitFailure;
}

Status Station::Listen() {
  auto signals = reactor_.AddSignals({SIGINT, SIGTERM, SIGHUP, SIGCHLD}, [this](int s) { OnSignal(s); });
  if (!signals.ok()) return signals.status();
  auto tick = reactor_.AddTimer(kTick, [this] { OnTick(); });
  if (!tick.ok()) return tick.status();
  if (settings_.hub_stagger_ms > 0) {
    // A unit held for the stagger starts within a quarter of it (the tick
    // alone could add 200 ms to every gap).
    const auto period = std::clamp(std::chrono::milliseconds(settings_.hub_stagger_ms / 4),
                                   kStaggerCheckMin, kTick);
    auto paced = reactor_.AddTimer(period, [this] { StartQueued(); });
    if (!paced.ok()) return paced.status();
  }
  return Status::Ok();
}

void Station::Ready(const std::string& link, const std::string& devices, const std::string& usb,
                    const std::string& web_url) {
  status_.Ready({.caption = recorded_by_.station,
                 .dir = options_.dir,
                 .ports = settings_.ports,
                 .devices = devices,
                 .link = link,
                 .usb = usb,
                 .db = options_.db.empty() ? "" : MaskUri(options_.db),
                 .web = web_url});
  // The service manager's readiness (Type=notify): the link, the detectors
  // and the dashboard all listen by now. Nothing happens without
  // NOTIFY_SOCKET.
  ::sd_notify(0, "READY=1");
}

// A restarted station's ports show their last runs from the records (the
// word, its time, the serial and its log), not an empty port, until their
// next terminals arrive.
void Station::ShowLastRuns() {
  auto last = records_->LastOfEachPort(settings_.ports);
  if (!last.ok()) {
    status_.Warning({std::nullopt, "the ports' last runs: " + last.status().message()});
    return;
  }
  for (const RunRecord& run : *last) {
    Port& port = PortAt(run.port);
    if (port.last_result_ms != 0) continue;  // a run since the start is newer
    port.terminal.serial = run.serial;
    port.last_result = ResultText(run);
    port.last_result_ms = run.ended_ms;
    port.last_record = run.id;
    port.last_label = run.label;
    Publish(port);
  }
}

void Station::StartSink(EventQueue& queue) {
  if (options_.db.empty()) return;
  sink_ = std::make_unique<RecordSink>(
      options_.dir, options_.db, recorded_by_.station, recorded_by_.host,
      [&queue](const SinkStatus& s) { queue.Push(RecordsEvent{s}); });
  if (Status started = sink_->Start(); !started.ok()) {
    status_.Error({std::nullopt, started.message()});
    sink_.reset();
  }
}

void Station::StartMes(EventQueue& queue) {
  if (settings_.mes_url.empty()) return;
  mes_ = std::make_unique<RecordSink>(
      options_.dir,
      MesTarget({settings_.mes_url, settings_.mes_token,
                 std::chrono::seconds(settings_.http_timeout_seconds)}),
      recorded_by_.station, recorded_by_.host,
      [&queue](const SinkStatus& s) { queue.Push(RecordsEvent{s, Outbox::kMes}); });
  if (Status started = mes_->Start(); !started.ok()) {
    status_.Error({std::nullopt, started.message()});
    mes_.reset();
  }
}

// A run was committed to the station's file: the senders take it now.
void Station::WakeSinks() {
  for (RecordSink* sink : {sink_.get(), mes_.get()}) {
    if (sink) sink->Wake();
  }
}

void Station::StartLineSync(EventQueue& queue) {
  if (options_.db.empty()) return;
  Heartbeat identity;
  identity.station = recorded_by_.station;
  identity.host = recorded_by_.host;
  identity.version = HS_VERSION;
  identity.ports = settings_.ports;
  line_ = std::make_unique<LineSync>(
      fs_, options_.dir, options_.db, identity, settings_.line_sync,
      [&queue](const std::string& problem) { queue.Push(LineEvent{problem}); });
  if (Status started = line_->Start(); !started.ok()) {
    status_.Error({std::nullopt, started.message()});
    line_.reset();
  }
}

Status Station::Loop() {
  while (KeepsRunning()) {
    if (Status s = reactor_.RunOnce(); !s.ok()) return s;
  }
  return Status::Ok();
}

// Until stopped; then until the running workers end, and the runs held in
// memory only (the journal refused them) are written, unless stopped again.
bool Station::KeepsRunning() const {
  if (!stopping() || Busy() > 0) return true;
  return stop_signals_ < 2 && keeper_.InMemoryOnly() > 0;
}

// At the end: the journal's runs wait for the next start; runs held in
// memory only (stopped twice while the journal refused them) go to
// standard error as journal lines, for a person to add to the journal.
void Station::LeaveWaitingRuns() {
  RetryRecords(/*now=*/true);
  if (keeper_.Pending().runs == 0) return;
  const std::vector<RunRecord> unjournaled = keeper_.HeldInMemory();
  if (unjournaled.empty()) {
    status_.Warning(
        {std::nullopt, PendingText(keeper_.Pending()) + "; the next start writes them"});
    return;
  }
  for (const RunRecord& run : unjournaled) std::fprintf(stderr, "%s\n", JournalLine(run).c_str());
  status_.Error({std::nullopt, PendingText(keeper_.Pending()) + "; " +
                                   std::to_string(unjournaled.size()) +
                                   " of them only in memory: their journal lines are on standard "
                                   "error, for " +
                                   kPendingRecordsFile});
}

// --- routing ----------------------------------------------------------------

void Station::OnQueue(EventQueue& queue) {
  reactor_.Mute(queue_reader_, kQueueBatch);
  for (QueuedEvent& e : queue.Take()) {
    if (auto* d = std::get_if<DeviceEvent>(&e)) {
      OnDevice(*d);
    } else if (auto* r = std::get_if<RecordsEvent>(&e)) {
      OnRecords(r->status, r->outbox);
    } else if (auto* a = std::get_if<AlertTroubleEvent>(&e)) {
      OnAlertTrouble(a->text);
    } else if (auto* l = std::get_if<LineEvent>(&e)) {
      if (!l->problem.empty()) status_.Warning({std::nullopt, l->problem});
    } else if (auto* lb = std::get_if<LabelEvent>(&e)) {
      OnLabel(*lb);
    } else {
      OnLink(std::get<LinkEvent>(e));
    }
  }
}

void Station::OnDevice(const DeviceEvent& e) {
  if (e.arrived && stopping()) return;  // no new terminal is taken
  // A port is given to another terminal only while it is empty.
  const auto in_use = [this](int index) {
    auto it = ports_.find(index);
    return (it != ports_.end() && it->second.state() != PortState::kEmpty) ||
           orphaned_ports_.count(index) > 0;
  };
  const StatusOr<int> index = e.arrived ? port_map_.PortFor(e.physical_id, WallMs(), in_use)
                                        : port_map_.Find(e.physical_id, WallMs());
  if (!index.ok()) {
    // A terminal that left without ever having a port needs nothing.
    if (e.arrived) status_.Refused({e.physical_id, index.status().message()});
    return;
  }
  Port& port = PortAt(*index);
  if (e.arrived) {
    OnArrived(port, e);
  } else {
    OnLeft(port);
  }
  Publish(port);
  // After the start: a worker does not wait for the map to reach the disk.
  if (Status saved = port_map_.Save(); !saved.ok()) {
    status_.Warning({std::nullopt, saved.message()});
  }
}

void Station::OnArrived(Port& port, const DeviceEvent& e) {
  if (!port.Apply(PortEvent::kArrive)) return;
  port.terminal = {e.physical_id, e.serial, e.interface_path, e.hub};
  port.LabelArrived(e.physical_id);
  cycler_.Arrived(port.index());
  status_.Arrived({port.index(), e.serial, e.interface_path, e.physical_id});
  if (auto left = left_terminals_.extract(port.index()); left && left.mapped() == e.physical_id) {
    // Flashed by an earlier station's worker that ended while no station
    // ran, and still attached: not run again.
    port.Apply(PortEvent::kRunEnded);
  }
  TryStart(port);
}

void Station::OnLeft(Port& port) {
  port.next_attempt = {};  // a unit plugged in again starts afresh
  port.hub_ticket = 0;     // and comes last on its hub
  if (!port.Apply(PortEvent::kLeave)) return;
  port.LabelLeft(port.terminal.physical_id);
  cycler_.Left(port.index(), Steady::now());
  status_.Left({port.index(), port.terminal.serial});
}

void Station::OnLink(const LinkEvent& e) {
  switch (e.kind) {
    case LinkEvent::kConnected:
      connection_pid_[e.connection] = e.pid;
      if (Port* port = PortOfPid(e.pid)) port->run->LinkOpened(e.connection);
      return;
    case LinkEvent::kDisconnected:
      OnLinkClosed(e.connection);
      return;
    case LinkEvent::kMessage:
      // Nothing for a process the station did not start.
      if (Port* port = PortOfConnection(e.connection)) OnMessage(*port, e.packet);
      return;
  }
}

void Station::OnLinkClosed(int connection) {
  Port* port = PortOfConnection(connection);
  connection_pid_.erase(connection);
  if (!port || port->run->connection() != connection) return;
  port->run->LinkClosed();
  MaybeFinish(*port);
}

void Station::OnMessage(Port& port, const platform::station_wire::Packet& p) {
  WorkerRun& run = *port.run;
  run.Heard(Steady::now());
  if (port.Apply(PortEvent::kAlive)) {
    status_.Alive({port.index()});
    Alerts({.kind = AlertInput::kAlive, .now_ms = WallMs(), .port = port.index()});
  }
  if (p.message == platform::UM_PORT_STATUS) {
    OnPortStatus(port, p.lparam);
  } else if (p.message == platform::UM_PORT_NO_MATCH) {
    run.progress.no_match = true;
    status_.NoMatch({port.index()});
  } else if (p.message == platform::WM_COPYDATA && p.text) {
    run.progress.OnFailureText(*p.text);
    status_.FailureText({port.index(), run.progress.failure_text});
  }
  // Viewers get every percentage, not only the last of a batch.
  Publish(port);
}

void Station::OnPortStatus(Port& port, int64_t value) {
  WorkerRun& run = *port.run;
  const int images_before = run.progress.images_started;
  run.progress.OnStatus(value);
  if (run.progress.images_started != images_before) {
    status_.Image({port.index(), run.progress.images_started});
  } else if (value >= 1000) {
    status_.StatusCode({port.index(), value});
  } else if (value != run.shown_percent) {
    run.shown_percent = static_cast<int>(value);
    status_.Progress({port.index(), value});
  }
}

void Station::OnRecords(const SinkStatus& s, Outbox outbox) {
  if (outbox == Outbox::kMes) {
    status_.Mes({s.text, s.reachable, s.queued, s.sent});
    return;
  }
  status_.Records({s.text, s.reachable, s.queued, s.sent});
  Alerts({.kind = AlertInput::kLineDatabase, .now_ms = WallMs(), .reachable = s.reachable});
}

void Station::OnAlertTrouble(const std::string& text) {
  status_.Warning({std::nullopt, text.empty() ? "alerts are sent again" : text});
}

void Station::Alerts(const AlertInput& input) {
  for (const AlertEvent& alert : alerts_.Apply(input)) {
    status_.Alert(alert);
    if (!alert_sender_) continue;
    nlohmann::json body = AlertJson(alert);
    body.erase("event");
    body["time"] = IsoTime(input.now_ms);
    body["station"] = recorded_by_.station;
    body["host"] = recorded_by_.host;
    alert_sender_->Send(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void Station::OnLabel(const LabelEvent& e) {
  if (e.port < 1 || e.port > settings_.ports) return;  // the dashboard checked it
  Port& port = PortAt(e.port);
  const bool running = port.Label(e.label);
  if (running) port.run->label = e.label;
  status_.Labelled({e.port, e.label, running});
  if (port.needs_label) TryStart(port);
  Publish(port);
}

// require_label=1: a unit starts only with a label. The port waits (its
// view says "scan label") and is tried again when one comes.
bool Station::HeldForLabel(Port& port) {
  const bool held = settings_.require_label && !port.next_label;
  if (held && !port.needs_label) {
    port.Apply(PortEvent::kDefer);
    status_.Deferred({port.index(), "scan label: require_label=1 holds the unit until it has one"});
  }
  port.needs_label = held;
  return held;
}

void Station::OnSignal(int signo) {
  if (signo == SIGCHLD) {
    OnChildren();
    return;
  }
  ++stop_signals_;
  if (stop_signals_ == 1) {
    status_.Stopping({Busy(), RunningPorts(), signo == SIGINT});
    if (const int64_t held = keeper_.InMemoryOnly(); held > 0) {
      status_.Warning({std::nullopt, "waiting for " + std::to_string(held) +
                                         " records held in memory only; a second stop hands "
                                         "them over on standard error"});
    }
  } else if (stop_signals_ == 2) {
    EndWorkers();
  }
}

void Station::OnChildren() {
  for (;;) {
    int wait_status = 0;
    const pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
    if (pid <= 0) return;
    Port* port = PortOfPid(pid);
    if (!port) continue;
    port->run->Exited(wait_status, Steady::now());
    DrainOutput(*port);
    MaybeFinish(*port);
  }
}

void Station::OnOutput(int index) {
  Port& port = ports_.at(index);
  if (!port.run) return;
  DrainOutput(port);
  MaybeFinish(port);
}

void Station::OnTick() {
  const auto now = Steady::now();
  for (auto it = orphaned_ports_.begin(); it != orphaned_ports_.end();) {
    auto claimed = ClaimPort(*it);
    it = claimed.ok() && !*claimed ? std::next(it) : orphaned_ports_.erase(it);
  }
  StartQueued();
  for (auto& [index, port] : ports_) {
    // Queued ports were tried just now, in the order they came.
    if (WaitsToStart(port.state()) && port.state() != PortState::kQueued) TryStart(port);
    if (port.run && port.run->exited()) {
      MaybeFinish(port);
    } else if (port.run) {
      CheckSilence(port, now);
    }
    Publish(port);
  }
  for (const CycleOutcome& vanished : cycler_.DueVanished(now)) ShowPowerCycle(vanished);
  ShowPowerBack(cycler_.DuePowerOn(now));
  RetryRecords();
  PruneLogs();
  Alerts({.kind = AlertInput::kTick, .now_ms = WallMs()});
  if (line_) line_->SetLoad(Busy(), keeper_.Pending().runs + (sink_ ? sink_->Current().queued : 0));
  status_.Tick(WallMs());
}

// Old run logs go a little per tick; the folders running workers write into
// stay. Workers an earlier station left are not the station's runs, their
// folders unknown: nothing goes until they have ended.
void Station::PruneLogs() {
  if (!orphaned_ports_.empty()) return;
  std::set<std::string> busy;
  for (const auto& [index, port] : ports_) {
    if (port.run) busy.insert(port.run->names().folder);
  }
  if (Status pruned = pruner_.Step(WallMs(), busy); !pruned.ok()) {
    status_.Warning({std::nullopt, "old run logs: " + pruned.message()});
  }
}

// --- runs -------------------------------------------------------------------

void Station::TryStart(Port& port) {
  const PortState state = port.state();
  if (stopping() || (state != PortState::kPresent && !WaitsToStart(state))) return;
  if (HeldForLabel(port)) return;
  // Before anything that reads the disk: a port held for its hub is tried
  // again often (hub_stagger_ms).
  if (HeldForHub(port)) return;
  // Looked at before the lock as well: a port tried on every tick must not
  // keep a package add from taking the lock.
  if (HeldForFirmware(port, CountPackages(fs_, options_.dir))) return;
  if (line_ && line_->SwapWaiting()) {
    if (port.Apply(PortEvent::kDefer)) {
      status_.Deferred({port.index(), "the line's package set is being installed"});
    }
    return;
  }
  StatusOr<PackageLock> lock = PackageLock::Take(fs_, options_.dir, LockMode::kShared);
  if (!lock.ok()) {
    if (port.Apply(PortEvent::kDefer)) status_.Deferred({port.index(), lock.status().message()});
    return;
  }
  StatusOr<std::unique_ptr<PortLock>> port_lock = ClaimPort(port.index());
  if (port_lock.ok() && !*port_lock) {
    // Never a second worker on a terminal an orphaned worker flashes: its
    // run is recorded once it ends (polled from the tick).
    orphaned_ports_.insert(port.index());
    if (port.Apply(PortEvent::kDefer)) {
      status_.Deferred({port.index(), "a worker of an earlier station still runs on this port"});
    }
    return;
  }
  // The earlier worker's run on this terminal was recorded just now.
  if (port.state() != PortState::kPresent && !WaitsToStart(port.state())) return;
  // Counted again under the lock: the set the worker loads, which cannot
  // change while it runs.
  const PackageSet packages = CountPackages(fs_, options_.dir);
  if (HeldForFirmware(port, packages)) return;
  // Judged at every start, under station.ini as it reads now: a key
  // revoked since a package was added holds the next start.
  const StartTrust trust = JudgeStartTrust(fs_, options_.dir, packages);
  if (HeldForTrust(port, trust)) return;
  std::unique_ptr<WorkerRun> run = NewRun(port, std::move(lock).value());
  run->label = port.TakeLabelForRun();
  // Without its port's lock the run still goes ahead, unguarded should
  // this station be killed during it.
  Status held = port_lock.ok() ? run->HoldPort(std::move(port_lock).value(), fs_.ProcessId())
                               : port_lock.status();
  if (!held.ok()) status_.Warning({port.index(), held.message()});
  const std::string argument =
      WorkerArgument(run->terminal().interface_path, packages, port.index());
  std::string error;
  const auto launched = LaunchWorker(options_.dir, argument, run->names().result_path, &error,
                                     run->HeldDescriptors(), trust.require_signed);
  port.hub_ticket = 0;
  if (!launched) {
    port.Apply(PortEvent::kCannotStart);
    port.last_result = "cannot start";
    status_.Error({port.index(), error});
    return;
  }
  run->SetProcess(*launched, argument, Steady::now());
  port.next_attempt = {};
  status_.Started({port.index(), run->terminal().serial, run->pid(), argument,
                   RetryText(run->attempt)});
  Watch(port, std::move(run));
}

// The port's lock, null while a worker of an earlier station holds it. A
// run such a worker left described (it ended after its station) is
// recorded first.
StatusOr<std::unique_ptr<PortLock>> Station::ClaimPort(int index) {
  StatusOr<std::unique_ptr<PortLock>> lock = PortLock::Take(fs_, options_.dir, index);
  if (!lock.ok() || !*lock) return lock;
  std::optional<HeldRun> left = (*lock)->Left();
  // One this station described and could not clear is its own, recorded.
  if (!left || left->station_pid == fs_.ProcessId()) return lock;
  RecordLeftRun(PortAt(index), *left);
  if (Status cleared = (*lock)->Clear(); !cleared.ok()) {
    status_.Warning({index, cleared.message()});
  }
  return lock;
}

// Ports whose lock an earlier station left: each run it left is recorded
// now, or once the worker still holding the port ends.
void Station::FindLeftRuns() {
  const std::string folder = options_.dir + "/" + kPortLockFolder;
  auto names = fs_.ListDirectory(folder);
  if (!names.ok()) return;  // none yet
  for (const std::string& name : *names) {
    const int index = platform::ParseDecimal(name);
    if (index < 1 || std::to_string(index) + ".lock" != name) continue;
    auto claimed = ClaimPort(index);
    if (claimed.ok() && !*claimed) orphaned_ports_.insert(index);
  }
}

void Station::RecordLeftRun(Port& port, const HeldRun& left) {
  // Not the station's child: whether it exited by itself is not known.
  std::string no_result;
  const std::optional<WorkerResult> result =
      TakeResult(port.index(), left.result_path, false, &no_result);
  RunRecord record = LeftRunRecord(recorded_by_, port.index(), left, result, WallMs());
  Store(record);
  Ended(port, record);
  // The terminal attached (or the next to arrive) is the one it ran for:
  // it is not run again.
  if (port.state() == PortState::kEmpty) {
    left_terminals_[port.index()] = left.physical_id;
  } else if (port.terminal.physical_id == left.physical_id) {
    port.Apply(record.result == kResultBootloader ? PortEvent::kBootloaderDone
                                                  : PortEvent::kRunEnded);
  }
  Publish(port);
}

bool Station::HeldForFirmware(Port& port, const PackageSet& packages) {
  // Without a package a worker would only restart the terminal, and its
  // run would look done.
  if (!packages.empty()) return false;
  port.held_because.clear();
  if (port.Apply(PortEvent::kNoFirmware)) {
    status_.Deferred({port.index(), WhyNotStarted(port.state())});
  }
  return true;
}

// As the no-firmware state, with the reason the packages are refused.
bool Station::HeldForTrust(Port& port, const StartTrust& trust) {
  if (trust.refusal.empty()) {
    port.held_because.clear();
    return false;
  }
  const bool changed = port.Apply(PortEvent::kNoFirmware) || port.held_because != trust.refusal;
  port.held_because = trust.refusal;
  if (changed) status_.Deferred({port.index(), trust.refusal});
  return true;
}

// hub_runs= and hub_stagger_ms= (hub_pacing.h): while the terminal's hub
// holds it, or another of its units waits from before, the port waits
// (queued) with a ticket that keeps its place until it starts or its unit
// leaves. A stuck run, or one whose unit left, keeps no place: it carries
// nothing over the hub.
bool Station::HeldForHub(Port& port) {
  const std::string& hub = port.terminal.hub;
  if (hub.empty()) return false;
  const HubPacing pacing{settings_.hub_runs, std::chrono::milliseconds(settings_.hub_stagger_ms)};
  const auto now = Steady::now();
  std::vector<HubSeat> seats;
  for (const auto& [index, other] : ports_) {
    if (&other == &port) continue;
    const bool running = other.state() == PortState::kFlashing;
    seats.push_back({other.run ? other.run->terminal().hub : other.terminal.hub, running,
                     running ? now - other.run->launched_at() : Steady::duration{},
                     other.state() == PortState::kQueued ? other.hub_ticket : 0});
  }
  if (HubAllowsStart(pacing, hub, port.hub_ticket, seats)) return false;
  if (port.hub_ticket == 0) port.hub_ticket = ++hub_tickets_;
  if (port.Apply(PortEvent::kQueue)) {
    status_.Deferred({port.index(), "waiting for hub " + hub + " (hub_runs=" +
                                        std::to_string(settings_.hub_runs) + ", hub_stagger_ms=" +
                                        std::to_string(settings_.hub_stagger_ms) + ")"});
  }
  return true;
}

// The ports waiting for their hubs, tried in the order they came.
void Station::StartQueued() {
  std::vector<std::pair<uint64_t, int>> queued;
  for (const auto& [index, port] : ports_) {
    if (port.state() == PortState::kQueued) queued.emplace_back(port.hub_ticket, index);
  }
  std::sort(queued.begin(), queued.end());
  for (const auto& [ticket, index] : queued) {
    Port& port = ports_.at(index);
    TryStart(port);
    Publish(port);
  }
}

std::unique_ptr<WorkerRun> Station::NewRun(const Port& port, PackageLock lock) {
  const int64_t now = WallMs();
  RunLogNames names = NameRunLog(options_.dir, now, port.index(), fs_.ProcessId(), ++run_sequence_);
  // Without its log the run still goes ahead; its record then names none.
  RunLog log = OpenRunLog(fs_, options_.dir, run_logs_elsewhere_, &names);
  if (!log.warning.ok()) status_.Warning({port.index(), log.warning.message()});
  auto run = std::make_unique<WorkerRun>(port.index(), port.terminal, std::move(lock), now,
                                         std::move(names));
  run->attempt = port.next_attempt;
  run->SetLog(std::move(log.file));
  return run;
}

void Station::Watch(Port& port, std::unique_ptr<WorkerRun> run) {
  const int index = port.index();
  pid_port_[run->pid()] = index;
  output_readers_[index] = reactor_.AddReader(run->output_fd(), [this, index] { OnOutput(index); });
  port.run = std::move(run);
  port.Apply(PortEvent::kStart);
}

void Station::DrainOutput(Port& port) {
  if (port.run->output_fd() < 0 || port.run->ReadOutput(Steady::now())) return;
  // The worker and its children are done with their output.
  reactor_.Remove(output_readers_[port.index()]);
  output_readers_.erase(port.index());
}

void Station::CheckSilence(Port& port, Steady::time_point now) {
  if (!port.run->SilentFor(std::chrono::seconds(settings_.stuck_seconds), now)) return;
  if (!port.Apply(PortEvent::kSilent)) return;  // already stuck
  status_.Stuck({port.index(), port.run->terminal().serial, settings_.stuck_seconds});
  Alerts({.kind = AlertInput::kStuck, .now_ms = WallMs(), .port = port.index()});
  // The unit leaves when the power goes off; its worker's transfers fail,
  // which ends its run, and it arrives again as a new unit once the power
  // is back.
  const Terminal& unit = port.run->terminal();
  ShowPowerCycle(
      cycler_.Consider({port.index(), unit.physical_id, unit.serial, CycleCause::kStuck}, now));
  if (settings_.kill_stuck) port.run->KillAsStuck();
}

void Station::ShowPowerCycle(const CycleOutcome& o) {
  if (!o.asked) return;
  status_.PowerCycle({o.request.port, o.request.serial, CycleCauseName(o.request.cause), o.cycled,
                      o.where, o.reason});
}

void Station::ShowPowerBack(const std::vector<PowerBack>& ports) {
  for (const PowerBack& back : ports) {
    if (back.status.ok()) {
      status_.PowerOn({back.port, back.serial, back.where});
    } else {
      status_.Error({back.port, back.status.message() +
                                    ": the port may be without power; unplug the unit and plug "
                                    "it in again"});
    }
  }
}

void Station::MaybeFinish(Port& port) {
  if (port.run && port.run->ReadyToRecord(Steady::now(), kLinkGrace)) Finish(port);
}

void Station::Finish(Port& port) {
  std::unique_ptr<WorkerRun> run = std::move(port.run);
  pid_port_.erase(run->pid());
  if (run->connection() >= 0) connection_pid_.erase(run->connection());
  std::string no_result;
  const std::optional<WorkerResult> result =
      TakeResult(port.index(), run->names().result_path, run->ExitedByItself(), &no_result);
  RunRecord record =
      run->Record(recorded_by_, result, no_result, RunTerminalLeft(port.state()), WallMs());
  const Terminal& unit = run->terminal();
  record.power_cycled = cycler_.Cycled(unit.physical_id, unit.serial);
  // Gone from a failed run (and nothing arrived since): waited for, then
  // power-cycled. A flashed unit restarts and leaves as it should.
  const bool replaced =
      port.state() == PortState::kFlashingNext || port.state() == PortState::kStuckNext;
  if (!replaced && !stopping() && !record.power_cycled && record.result != kResultDone &&
      record.result != kResultBootloader) {
    cycler_.RunFailed({port.index(), unit.physical_id, unit.serial, CycleCause::kVanished},
                      RunTerminalLeft(port.state()), Steady::now());
  }
  run->CloseLog(record);
  Store(record);
  if (Status released = run->ReleasePort(); !released.ok()) {
    status_.Warning({port.index(), released.message()});
  }
  port.last_image = ImageText(run->progress);
  port.next_attempt = NextAttempt(port, run->attempt, record);
  port.LabelRunEnded(run->label, port.next_attempt.number > 1,
                     record.result == kResultBootloader);
  run.reset();  // the package and port locks go with the run
  Ended(port, record);
  // A terminal that arrived during the run is started now; after a
  // boot-loader update the terminal comes back by itself for its second
  // run; after a passing failure it is run again while retries are left;
  // otherwise it stays attached and waits to be unplugged.
  if (port.next_attempt.number > 1) {
    port.Apply(PortEvent::kRetry);
  } else {
    port.Apply(record.result == kResultBootloader ? PortEvent::kBootloaderDone
                                                  : PortEvent::kRunEnded);
  }
  TryStart(port);
  Publish(port);
  // Its place on the hub is free: the unit that waited longest takes it.
  StartQueued();
}

// The attempt the attached terminal's next run is: a retry when this run
// failed for a passing reason and retries are left, else a first run.
Attempt Station::NextAttempt(const Port& port, const Attempt& last, const RunRecord& record) const {
  if (stopping() || RunTerminalLeft(port.state()) || last.number > settings_.retry_transient ||
      !IsTransientFailure(ResultText(record))) {
    return {};
  }
  return {last.number + 1, settings_.retry_transient, record.first_run_key};
}

// The worker's result; or none, with `no_result` saying why when one was
// `expected` (the worker exited by itself: it leaves one on every way out)
// or the file cannot be used; shown as a warning too.
std::optional<WorkerResult> Station::TakeResult(int port, const std::string& path, bool expected,
                                                std::string* no_result) {
  auto read = ReadWorkerResult(fs_, path);
  ::unlink(path.c_str());
  if (read.ok() && (*read || !expected)) return *read;
  *no_result = read.ok() ? "the worker's result file is missing: " + path : read.status().message();
  status_.Warning({port, *no_result});
  return std::nullopt;
}

// Into the station's file now, or waiting for it (the ended event then says
// the record is pending, and a recorded event follows).
void Station::Store(RunRecord& record) {
  if (keeper_.Keep(record, Steady::now())) WakeSinks();
  ShowPending();
}

void Station::RetryRecords(bool now) {
  const auto at = Steady::now();
  const std::vector<RunRecord> written = now ? keeper_.RetryNow(at) : keeper_.Retry(at);
  for (const RunRecord& r : written) {
    status_.Recorded({r.port, r.serial, r.id});
    // The port still shows that run: its log can be linked now.
    auto port = ports_.find(r.port);
    if (port != ports_.end() && port->second.last_record == 0 &&
        port->second.last_result_ms == r.ended_ms) {
      port->second.last_record = r.id;
      Publish(port->second);
    }
  }
  if (!written.empty()) WakeSinks();
  ShowPending();
}

void Station::ShowPending() {
  if (keeper_.Pending() == shown_pending_) return;
  shown_pending_ = keeper_.Pending();
  status_.RecordsPending({shown_pending_.runs, PendingText(shown_pending_)});
  Alerts({.kind = AlertInput::kRecordsPending, .now_ms = WallMs(), .count = shown_pending_.runs});
}

void Station::Ended(Port& port, const RunRecord& record) {
  port.last_result = ResultText(record);
  port.last_result_ms = record.ended_ms;
  port.last_record = record.id;
  port.last_label = record.label;
  status_.Ended({port.index(), record.serial, record.result, record.id,
                 static_cast<double>(record.ended_ms - record.started_ms) / 1000.0,
                 record.failure_text, record.exit_code, record.signal});
  // A failure run again (retry_transient=) is not yet the unit's last word.
  Alerts({.kind = AlertInput::kRunEnded,
          .now_ms = record.ended_ms,
          .port = port.index(),
          .result = record.result,
          .first = record.attempt == 1,
          .last = port.next_attempt.number <= 1});
}

void Station::EndWorkers() {
  status_.EndingWorkers({Busy(), RunningPorts()});
  for (auto& [index, port] : ports_) {
    if (port.run && !port.run->exited()) port.run->EndByStation();
  }
}

Port* Station::PortOfPid(int pid) {
  auto it = pid_port_.find(pid);
  return it == pid_port_.end() ? nullptr : &ports_.at(it->second);
}

Port* Station::PortOfConnection(int connection) {
  auto it = connection_pid_.find(connection);
  return it == connection_pid_.end() ? nullptr : PortOfPid(it->second);
}

void Station::Publish(Port& port) {
  PortView view = ViewOf(port);
  if (view == port.shown) return;
  port.shown = view;
  status_.PortChanged(port.shown);
}

int Station::Busy() const { return static_cast<int>(RunningPorts().size()); }

std::vector<int> Station::RunningPorts() const {
  std::vector<int> running;
  for (const auto& [index, port] : ports_) {
    if (port.run) running.push_back(index);
  }
  return running;
}

}  // namespace

int RunStation(const RunOptions& options, Settings settings, std::unique_ptr<Records> records,
               StationStatus& status, const std::string& web_url, const std::string& caption) {
  Station station(options, std::move(settings), std::move(records), status, FileSystem::Default());
  return station.Run(caption, web_url);
}

}  // namespace station
