// Many stations against one line database: each simulated station is the
// station's own records path (a RecordKeeper over its records.sqlite, the
// RecordSink that sends to PostgreSQL) and its heartbeat writer (LineSync),
// run as threads of this one process, fed runs at a set rate. What a real
// station adds on top (workers, terminals, the dashboard) does not reach
// the database, and 800 real workers would not fit a small machine.
//
//   line_load_bench --uri URI [--stations 50] [--ports 16] [--unit-seconds 60]
//       [--backlog 0] [--seconds 30] [--heartbeat-ms 3000] [--server-pid PID]
//
// --unit-seconds X: each port ends a unit every X s (0: none during the
// window). --backlog N: N runs wait in each station's file before its
// sender starts, so the senders push the server as hard as they can.
// bench/line_load_bench.py starts the server and runs the usual phases.
//
// Prints runs written per second (counted in the database), the runs left
// waiting at the end, heartbeat lag (a heartbeat's start at the station to
// the moment its row is committed, heard through a trigger's notification),
// the server's CPU time (the postmaster and its children, this program's
// two watching connections left out) per run, this program's own CPU, and
// the machine.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scratch_dir.h"
#include "station/line/line_sync.h"
#include "station/records/record_keeper.h"
#include "station/records/record_sink.h"
#include "station/records/records.h"

namespace station {
namespace {

using Steady = std::chrono::steady_clock;

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string uri;
  int stations = 50;
  int ports = 16;
  double unit_seconds = 60;
  int backlog = 0;
  double seconds = 30;
  int heartbeat_ms = 3000;
  int server_pid = 0;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "line_load_bench: %s\nusage: line_load_bench --uri URI [--stations N] [--ports N] "
               "[--unit-seconds X] [--backlog N] [--seconds S] [--heartbeat-ms MS] "
               "[--server-pid PID]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  if (const char* uri = std::getenv("HS_TEST_PG_URI")) o.uri = uri;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage(("no value for " + name).c_str());
    const char* v = argv[++i];
    if (name == "--uri") o.uri = v;
    else if (name == "--stations") o.stations = std::atoi(v);
    else if (name == "--ports") o.ports = std::atoi(v);
    else if (name == "--unit-seconds") o.unit_seconds = std::atof(v);
    else if (name == "--backlog") o.backlog = std::atoi(v);
    else if (name == "--seconds") o.seconds = std::atof(v);
    else if (name == "--heartbeat-ms") o.heartbeat_ms = std::atoi(v);
    else if (name == "--server-pid") o.server_pid = std::atoi(v);
    else Usage(("unknown option " + name).c_str());
  }
  if (o.uri.empty()) Usage("no --uri and no HS_TEST_PG_URI");
  if (o.stations < 1 || o.ports < 1 || o.seconds <= 0 || o.heartbeat_ms < 1 || o.backlog < 0 ||
      o.unit_seconds < 0) {
    Usage("a count or time out of range");
  }
  return o;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "line_load_bench: %s\n", why.c_str());
  std::exit(1);
}

// The file system of one station, noting when each heartbeat starts: the
// heartbeat writer reads the installed set just before it sends the row.
class BeatClock : public FileSystem {
 public:
  BeatClock() : FileSystem(platform::Env::Default()) {}
  StatusOr<std::string> ReadFile(const std::string& path) override {
    if (path.ends_with(std::string("/") + kLineInstalledFile)) {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(WallMicros());
      if (starts_.size() > 64) starts_.pop_front();
    }
    return FileSystem::ReadFile(path);
  }
  // The start of the latest heartbeat that began at or before `at`; 0 when
  // none did.
  int64_t StartBefore(int64_t at) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
      if (*it <= at) return *it;
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::deque<int64_t> starts_;
};

// One simulated station: its own folder and records file, its sender and
// its heartbeat, and a feeder playing the station's loop (records each
// run that ends, wakes the sender, retries what the file refused).
class SimStation {
 public:
  SimStation(const Options& o, int index, const std::string& root)
      : options_(o),
        caption_("bench-" + std::to_string(index)),
        dir_(root + "/" + caption_),
        rng_(static_cast<unsigned>(index)) {
    if (::mkdir(dir_.c_str(), 0755) != 0) Fail("cannot make " + dir_);
    auto records = Records::Open(dir_, RecordsAccess::kWrite);
    if (!records.ok()) Fail(records.status().message());
    records_ = std::move(*records);
    keeper_ = std::make_unique<RecordKeeper>(*records_, fs_, dir_);
    if (auto loaded = keeper_->Load(); !loaded.ok()) Fail(loaded.status().message());
  }

  // Fills the file with runs that wait for the sender.
  void Prefill() {
    for (int i = 0; i < options_.backlog; ++i) Record();
    while (keeper_->Pending().runs > 0) keeper_->RetryNow(Steady::now());
  }

  void StartBeat() {
    Heartbeat identity;
    identity.station = caption_;
    identity.host = "bench-host";
    identity.version = "bench";
    identity.ports = options_.ports;
    LineSyncTiming timing;
    timing.heartbeat = std::chrono::milliseconds(options_.heartbeat_ms);
    beat_ = std::make_unique<LineSync>(fs_, dir_, options_.uri, identity, /*install=*/false,
                                       nullptr, timing);
    if (Status s = beat_->Start(); !s.ok()) Fail(s.message());
  }

  void StartSink(std::atomic<int>* reachable) {
    sink_ = std::make_unique<RecordSink>(dir_, options_.uri, caption_, "bench-host",
                                         [this, reachable](const SinkStatus& s) {
                                           if (s.reachable && !counted_.exchange(true)) ++*reachable;
                                           if (!s.reachable) {
                                             std::fprintf(stderr, "%s: %s\n", caption_.c_str(),
                                                          s.text.c_str());
                                           }
                                         });
    if (Status s = sink_->Start(); !s.ok()) Fail(s.message());
  }

  void StartFeed(Steady::time_point start) {
    if (options_.unit_seconds <= 0) return;
    feeder_ = std::thread([this, start] { Feed(start); });
  }

  void StopFeed() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (feeder_.joinable()) feeder_.join();
  }

  void Stop() {
    StopFeed();
    sink_.reset();
    beat_.reset();
  }

  const std::string& caption() const { return caption_; }
  BeatClock& clock() { return fs_; }
  int64_t recorded() const { return recorded_.load(); }

 private:
  // A unit ended on the next port: the station's loop keeps its run.
  void Record() {
    RunRecord run;
    const int64_t n = recorded_++;
    run.station = caption_;
    run.host = "bench-host";
    run.port = static_cast<int>(n % options_.ports) + 1;
    run.serial = caption_ + "-T" + std::to_string(n);
    run.physical_id = "sim-" + run.serial;
    run.interface_path = "sim/" + run.serial;
    run.identity = "product:M50|serialno:" + run.serial + "|secure:yes";
    run.boot_version = "M50*V2.10";
    const bool passed = rng_() % 10 != 0;
    run.result = passed ? kResultDone : kResultFailed;
    run.failure_text = passed ? "" : "remote: partition locked";
    run.ended_ms = WallMicros() / 1000;
    run.started_ms = run.ended_ms - 42000;
    run.log_path = "log/runs/" + run.serial + ".txt";
    run.packages = {{0, "M50*V2.10", "V2.10"}, {1, "M50*V1", "V7"}};
    const bool kept = keeper_->Keep(run, Steady::now());
    const bool retried = !keeper_->Retry(Steady::now()).empty();
    if ((kept || retried) && sink_) sink_->Wake();
  }

  void Feed(Steady::time_point start) {
    const auto every = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(options_.unit_seconds / options_.ports));
    // Stations do not end their units in step.
    Steady::time_point next =
        start + std::chrono::duration_cast<Steady::duration>(
                    every * std::uniform_real_distribution<double>(0, 1)(rng_));
    auto last_load = Steady::time_point{};
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (Steady::now() < next) {
        cv_.wait_until(lock, std::min(next, Steady::now() + std::chrono::milliseconds(100)));
        if (Steady::now() < next) {
          // Runs the file refused are tried again on the loop's timer.
          if (!keeper_->Retry(Steady::now()).empty() && sink_) sink_->Wake();
          continue;
        }
      }
      lock.unlock();
      Record();
      next += every;
      if (Steady::now() - last_load > std::chrono::milliseconds(500)) {
        last_load = Steady::now();
        beat_->SetLoad(options_.ports, keeper_->Pending().runs + sink_->Current().queued);
      }
      lock.lock();
    }
    while (keeper_->Pending().runs > 0 && !keeper_->RetryNow(Steady::now()).empty()) {
    }
    if (sink_) sink_->Wake();
  }

  const Options& options_;
  const std::string caption_;
  const std::string dir_;
  std::mt19937 rng_;
  BeatClock fs_;
  std::unique_ptr<Records> records_;
  std::unique_ptr<RecordKeeper> keeper_;
  std::unique_ptr<RecordSink> sink_;
  std::unique_ptr<LineSync> beat_;
  std::thread feeder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int64_t> recorded_{0};
  std::atomic<bool> counted_{false};
};

// CPU seconds of the server: the postmaster with the children it has
// reaped, and its children alive now, but for `skip` (our own backends).
double ServerCpu(int postmaster, const std::vector<int>& skip) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto fields = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> f;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return f;
    std::istringstream rest(text.substr(close + 2));
    for (std::string w; rest >> w;) f.push_back(w);
    return f;  // f[0] is the state (field 3 of stat)
  };
  double total = 0;
  const auto self = fields(postmaster);
  if (self.size() < 15) return 0;
  for (int i = 11; i <= 14; ++i) total += std::stod(self[i]);  // utime stime cutime cstime
  std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" +
                         std::to_string(postmaster) + "/children");
  for (int pid; children >> pid;) {
    if (std::find(skip.begin(), skip.end(), pid) != skip.end()) continue;
    const auto f = fields(pid);
    if (f.size() >= 13) total += std::stod(f[11]) + std::stod(f[12]);
  }
  return total / tick;
}

double OwnCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

int64_t RunsInDatabase(LineConnection& db) {
  PgResult r = db.Exec("SELECT count(*) FROM runs");
  if (!r.Ok()) Fail(db.Error("cannot count the runs").message());
  return r.Int(0, 0);
}

int BackendPid(LineConnection& db) {
  PgResult r = db.Exec("SELECT pg_backend_pid()");
  if (!r.Ok()) Fail(db.Error("cannot ask the backend's pid").message());
  return static_cast<int>(r.Int(0, 0));
}

// Hears each heartbeat row's commit and keeps its lag from the beat's start.
class BeatWatch {
 public:
  BeatWatch(const Options& o, std::vector<std::unique_ptr<SimStation>>& stations)
      : stations_(stations) {
    auto db = LineConnection::Connect(o.uri);
    if (!db.ok()) Fail(db.status().message());
    db_ = std::move(*db);
    // The notification is sent when the row's transaction commits: when it
    // becomes visible to every other connection.
    if (Status s = db_->Run(
            "CREATE OR REPLACE FUNCTION bench_beat_seen() RETURNS trigger LANGUAGE plpgsql AS $$ "
            "BEGIN PERFORM pg_notify('bench_beat', NEW.station || ' ' || "
            "(extract(epoch FROM NEW.last_seen) * 1000000)::bigint); RETURN NULL; END $$; "
            "DROP TRIGGER IF EXISTS bench_beat_seen ON line_stations; "
            "CREATE TRIGGER bench_beat_seen AFTER INSERT OR UPDATE ON line_stations "
            "FOR EACH ROW EXECUTE FUNCTION bench_beat_seen(); LISTEN bench_beat",
            "cannot watch the heartbeats");
        !s.ok()) {
      Fail(s.message());
    }
    pid_ = BackendPid(*db_);
    for (auto& s : stations_) index_[s->caption()] = s.get();
    thread_ = std::thread([this] { Loop(); });
  }
  ~BeatWatch() {
    stop_ = true;
    thread_.join();
  }
  int pid() const { return pid_; }
  // Stations heard at least once.
  size_t Heard() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_.size();
  }
  // From now on, lags are kept.
  void Keep(bool on) { keep_ = on; }
  std::vector<double> Lags() {
    std::lock_guard<std::mutex> lock(mu_);
    return lags_ms_;
  }
  int64_t Unmatched() const { return unmatched_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd fd{PQsocket(db_->get()), POLLIN, 0};
      if (::poll(&fd, 1, 100) > 0 && !PQconsumeInput(db_->get())) {
        Fail(db_->Error("the heartbeat watch lost its connection").message());
      }
      while (PGnotify* note = PQnotifies(db_->get())) {
        const int64_t seen = WallMicros();
        const std::string text = note->extra;
        PQfreemem(note);
        const size_t space = text.rfind(' ');
        auto it = index_.find(text.substr(0, space));
        if (space == std::string::npos || it == index_.end()) continue;
        const int64_t start = it->second->clock().StartBefore(std::stoll(text.substr(space + 1)));
        std::lock_guard<std::mutex> lock(mu_);
        heard_[it->first] = true;
        if (!keep_) continue;
        if (start == 0) {
          ++unmatched_;
          continue;
        }
        lags_ms_.push_back(static_cast<double>(seen - start) / 1000.0);
      }
    }
  }

  std::vector<std::unique_ptr<SimStation>>& stations_;
  std::unique_ptr<LineConnection> db_;
  int pid_ = 0;
  std::map<std::string, SimStation*> index_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> keep_{false};
  std::atomic<int64_t> unmatched_{0};
  std::mutex mu_;
  std::map<std::string, bool> heard_;
  std::vector<double> lags_ms_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

template <typename Pred>
void WaitFor(Pred ready, std::chrono::seconds limit, const char* what) {
  const auto deadline = Steady::now() + limit;
  while (!ready()) {
    if (Steady::now() > deadline) Fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  platform::testing::ScratchDir root("hs-line-load");
  if (root.path().empty()) Fail("cannot make a scratch folder");

  auto counter = LineConnection::Connect(o.uri);
  if (!counter.ok()) Fail(counter.status().message());
  LineConnection& db = **counter;
  const int counter_pid = BackendPid(db);

  std::vector<std::unique_ptr<SimStation>> stations;
  for (int i = 0; i < o.stations; ++i) {
    stations.push_back(std::make_unique<SimStation>(o, i, root.path()));
  }
  if (o.backlog > 0) {
    std::vector<std::thread> fill;
    for (auto& s : stations) fill.emplace_back([&s] { s->Prefill(); });
    for (auto& t : fill) t.join();
  }
  BeatWatch watch(o, stations);
  for (auto& s : stations) s->StartBeat();
  WaitFor([&] { return watch.Heard() == stations.size(); }, std::chrono::seconds(120),
          "every station's first heartbeat");

  std::atomic<int> reachable{0};
  // A backlog is the push: the senders start with the window. Otherwise
  // they are connected before it, as at a line that has run for a while.
  if (o.backlog == 0) {
    for (auto& s : stations) s->StartSink(&reachable);
    WaitFor([&] { return reachable.load() == o.stations; }, std::chrono::seconds(120),
            "every sender to connect");
  }

  const std::string load_before = LoadAverage();
  const int64_t runs_before = RunsInDatabase(db);
  const double server_before = o.server_pid ? ServerCpu(o.server_pid, {counter_pid, watch.pid()}) : 0;
  const double own_before = OwnCpu();
  const auto start = Steady::now();
  watch.Keep(true);
  if (o.backlog > 0) {
    for (auto& s : stations) s->StartSink(&reachable);
  }
  for (auto& s : stations) s->StartFeed(start);

  const auto end_by = start + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(o.seconds));
  const int64_t backlog_total = int64_t{o.backlog} * o.stations;
  // Without a feed the window ends once the backlog is in.
  while (Steady::now() < end_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (o.unit_seconds <= 0 && RunsInDatabase(db) - runs_before >= backlog_total) break;
  }
  for (auto& s : stations) s->StopFeed();
  const double window = std::chrono::duration<double>(Steady::now() - start).count();
  const int64_t written = RunsInDatabase(db) - runs_before;
  const double server_cpu =
      o.server_pid ? ServerCpu(o.server_pid, {counter_pid, watch.pid()}) - server_before : 0;
  const double own_cpu = OwnCpu() - own_before;
  watch.Keep(false);
  const std::string load_after = LoadAverage();
  int64_t recorded = 0;
  for (auto& s : stations) recorded += s->recorded();
  const std::vector<double> lags = watch.Lags();

  std::printf("machine: %u cores, %s; load average (1, 5 min) %s before, %s after\n",
              std::thread::hardware_concurrency(), CpuModel().c_str(), load_before.c_str(),
              load_after.c_str());
  std::printf("%d stations x %d ports (threads of one process), heartbeat every %d ms; ",
              o.stations, o.ports, o.heartbeat_ms);
  if (o.unit_seconds > 0) {
    std::printf("a unit every %g s a port (%.1f runs/s offered)", o.unit_seconds,
                o.stations * o.ports / o.unit_seconds);
  } else {
    std::printf("no new units");
  }
  std::printf("; backlog %d runs a station\n", o.backlog);
  std::printf("window: %.2f s; ", window);
  if (o.unit_seconds > 0) {
    std::printf("runs recorded at the stations %lld (%.1f/s), ",
                static_cast<long long>(recorded - backlog_total),
                static_cast<double>(recorded - backlog_total) / window);
  }
  std::printf("written to the database %lld (%.1f/s), left waiting %lld\n",
              static_cast<long long>(written), static_cast<double>(written) / window,
              static_cast<long long>(recorded - written));
  std::printf("heartbeat lag (start at the station to the row committed): median %.1f ms, "
              "p99 %.1f ms, most %.1f ms over %zu beats (%lld unmatched)\n",
              Percentile(lags, 0.5), Percentile(lags, 0.99), Percentile(lags, 1.0), lags.size(),
              static_cast<long long>(watch.Unmatched()));
  if (o.server_pid) {
    std::printf("server CPU: %.2f s (%.0f%% of one core), %.1f us per run written\n", server_cpu,
                100 * server_cpu / window,
                written ? 1e6 * server_cpu / static_cast<double>(written) : 0.0);
  }
  std::printf("bench driver CPU: %.2f s (%.0f%% of one core)\n", own_cpu, 100 * own_cpu / window);
  for (auto& s : stations) s->Stop();
  return 0;
}

}  // namespace
}  // namespace station

int main(int argc, char** argv) { return station::Main(argc, argv); }
