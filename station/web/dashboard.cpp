#include "station/web/dashboard.h"
#include "station/common/clock.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "station/records/records.h"
#include "station/records/records_query.h"
#include "station/web/web_assets.h"

namespace station {
namespace {

using nlohmann::json;
using Message = std::shared_ptr<const std::string>;

// A stream with nothing to say sends a comment this often, so that a
// viewer that went away is noticed and proxies keep the stream open.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A viewer that takes no bytes for this long is cut off; it also bounds how
// long a stop waits for such a viewer.
constexpr time_t kWriteTimeoutSeconds = 5;
// Connections beside the event streams (page, JSON) served at once.
constexpr size_t kExtraConnections = 32;
constexpr int kDefaultUnits = 100;
constexpr int kSocketSendBuffer = 64 * 1024;
constexpr int kMaxUnits = 10000;

std::string Dump(const json& j) {
  // Device texts may hold any byte; replace what is not UTF-8.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Message Frame(const json& j) { return std::make_shared<const std::string>("data: " + Dump(j) + "\n\n"); }

json PortJson(const PortView& v) {
  return {{"port", v.port}, {"serial", v.serial}, {"state", v.state}, {"percent", v.percent},
          {"image", v.image}, {"started_ms", v.started_ms}, {"last_result", v.last_result},
          {"failure_text", v.failure_text}};
}

// One thread per connection, started when one is needed and kept for the
// next, up to a bound; beyond it connections wait for a free thread. An
// event stream holds its thread for as long as it is open, which rules out
// a small fixed pool.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

struct Viewer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool dropped = false;
};

void Error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(Dump({{"error", text}}) + "\n", "application/json");
}

}  // namespace

std::optional<std::pair<std::string, int>> ParseWebAddress(const std::string& text,
                                                           std::string* error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "--web takes HOST:PORT or [IPv6]:PORT";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      *error = "--web takes HOST:PORT or [IPv6]:PORT";
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) {
    *error = "--web: give the address to listen on, e.g. 127.0.0.1:8080";
    return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    *error = "--web: the port is a number from 0 to 65535";
    return std::nullopt;
  }
  return std::make_pair(host, std::stoi(port));
}

bool WebHostNeedsToken(const std::string& host) {
  return !(host == "127.0.0.1" || host == "::1" || host == "localhost");
}

bool TokenMatches(const std::string& expected, const std::string& given) {
  // Runs over the expected token whatever was given; a length mismatch only
  // flags the result.
  volatile unsigned char diff = expected.size() != given.size() ? 1 : 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(expected[i]) ^ g);
  }
  return diff == 0 && !expected.empty();
}

struct Dashboard::Impl {
  DashboardOptions options;
  httplib::Server server;
  std::thread listener;
  int bound_port = 0;
  std::atomic<bool> stopping{false};

  // Everything below under `mu`: the state a new viewer starts from and the
  // viewers that follow it, so that nothing falls between the two.
  mutable std::mutex mu;
  std::map<int, PortView> views;  // as last shown
  std::map<int, json> ports;      // the same as JSON, with the time of the change
  std::string records_status = "sqlite";
  std::vector<std::shared_ptr<Viewer>> viewers;
  int64_t started_ms = WallMs();

  void Broadcast(const Message& m) {
    // Under `mu`: each viewer's lock is held only to queue.
    for (const auto& v : viewers) {
      std::lock_guard<std::mutex> lock(v->mu);
      if (v->dropped) continue;
      if (v->queue.size() >= options.viewer_queue) {
        v->dropped = true;
        v->queue.clear();
      } else {
        v->queue.push_back(m);
      }
      v->cv.notify_one();
    }
  }

  json PortsJson() const {
    json list = json::array();
    for (const auto& [index, p] : ports) list.push_back(p);
    return list;
  }

  json StatusJson() const {
    return {{"caption", options.caption}, {"dir", options.dir}, {"records", records_status},
            {"viewers", viewers.size()}, {"started_ms", started_ms}, {"time", WallMs()}};
  }

  bool Authorized(const httplib::Request& req) const {
    if (options.token.empty()) return true;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) return TokenMatches(options.token, auth.substr(7));
    return req.has_param("token") && TokenMatches(options.token, req.get_param_value("token"));
  }

  // Only the parameters an endpoint knows, each once; a typo is an error
  // rather than silently ignored.
  static bool KnownParams(const httplib::Request& req, std::initializer_list<const char*> known,
                          httplib::Response& res) {
    for (const auto& [name, value] : req.params) {
      bool ok = name == "token";
      for (const char* k : known) ok = ok || name == k;
      if (!ok || req.get_param_value_count(name) > 1) {
        Error(res, 400, "unknown or repeated parameter '" + name + "'");
        return false;
      }
    }
    return true;
  }

  std::optional<std::vector<RunRecord>> LoadRuns(int64_t since_ms, httplib::Response& res) const {
    auto runs = ReadRuns(options.dir, since_ms);
    if (!runs.ok()) {
      Error(res, 503, runs.status().message());
      return std::nullopt;
    }
    return std::move(*runs);
  }

  void Routes();
  void Events(const httplib::Request& req, httplib::Response& res);
};

void Dashboard::Impl::Routes() {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Read-only: nothing but GET and HEAD, whatever the path.
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      Error(res, 405, "the dashboard only reads: GET or HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!Authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      Error(res, 401, "a valid token is needed (Authorization: Bearer, or ?token=)");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const WebAsset& asset : WebAssets()) {
    const std::string path = asset.name == std::string("index.html") ? "/" : std::string("/") + asset.name;
    server.Get(path, [this, asset](const httplib::Request& req, httplib::Response& res) {
      if (!KnownParams(req, {}, res)) return;
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
      res.set_content(asset.data, asset.size, asset.type);
    });
  }

  server.Get("/api/ports", [this](const httplib::Request& req, httplib::Response& res) {
    if (!KnownParams(req, {}, res)) return;
    std::lock_guard<std::mutex> lock(mu);
    res.set_content(Dump({{"ports", PortsJson()}, {"records", records_status}, {"time", WallMs()}}) + "\n",
                    "application/json");
  });
  server.Get("/api/status", [this](const httplib::Request& req, httplib::Response& res) {
    if (!KnownParams(req, {}, res)) return;
    std::lock_guard<std::mutex> lock(mu);
    res.set_content(Dump(StatusJson()) + "\n", "application/json");
  });
  server.Get("/api/units", [this](const httplib::Request& req, httplib::Response& res) {
    if (!KnownParams(req, {"since", "limit"}, res)) return;
    const int64_t now = WallMs();
    const std::string since_text = req.has_param("since") ? req.get_param_value("since") : "24h";
    const auto since = ParseSince(since_text, now);
    if (!since) return Error(res, 400, "since: cannot read '" + since_text + "'");
    int limit = kDefaultUnits;
    if (req.has_param("limit")) {
      const std::string l = req.get_param_value("limit");
      if (l.empty() || l.size() > 5 || l.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(l) < 1 || std::stoi(l) > kMaxUnits) {
        return Error(res, 400, "limit: a number from 1 to " + std::to_string(kMaxUnits));
      }
      limit = std::stoi(l);
    }
    auto runs = LoadRuns(*since, res);
    if (!runs) return;
    json units = json::array();
    const size_t first = runs->size() > static_cast<size_t>(limit) ? runs->size() - limit : 0;
    for (size_t i = first; i < runs->size(); ++i) units.push_back(RunJson((*runs)[i]));
    res.set_content(Dump({{"since", IsoTime(*since)}, {"total", runs->size()}, {"units", units}}) + "\n",
                    "application/json");
  });
  server.Get("/api/yield", [this](const httplib::Request& req, httplib::Response& res) {
    if (!KnownParams(req, {"since", "by"}, res)) return;
    const int64_t now = WallMs();
    std::optional<int64_t> since = now - now % 86400000;  // today, UTC
    if (req.has_param("since")) {
      since = ParseSince(req.get_param_value("since"), now);
      if (!since) return Error(res, 400, "since: cannot read '" + req.get_param_value("since") + "'");
    }
    const std::string by = req.has_param("by") ? req.get_param_value("by") : "";
    if (!by.empty() && by != "hour" && by != "package" && by != "port") {
      return Error(res, 400, "by: hour, package or port");
    }
    auto runs = LoadRuns(*since, res);
    if (!runs) return;
    const YieldReport report = ComputeYield(*runs, by);
    json groups = json::array();
    for (const auto& [key, t] : report.groups) {
      groups.push_back({{"key", key}, {"units", t.units}, {"passed", t.passed}, {"yield", t.Percent()}});
    }
    json failures = json::array();
    for (const auto& [count, text] : report.failures) failures.push_back({{"count", count}, {"text", text}});
    res.set_content(Dump({{"since", IsoTime(*since)}, {"runs", report.runs},
                          {"units", report.total.units}, {"passed", report.total.passed},
                          {"yield", report.total.Percent()}, {"by", by}, {"groups", groups},
                          {"failures", failures}}) + "\n",
                    "application/json");
  });
  server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!KnownParams(req, {}, res)) return;
    Events(req, res);
  });
}

void Dashboard::Impl::Events(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Accel-Buffering", "no");
  if (req.method == "HEAD") {
    res.set_header("Content-Type", "text/event-stream");
    return;
  }
  auto viewer = std::make_shared<Viewer>();
  auto first = std::make_shared<std::string>();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (viewers.size() >= options.max_viewers) {
      res.set_header("Retry-After", "10");
      return Error(res, 503, "too many viewers");
    }
    viewers.push_back(viewer);
    // The stream begins with the whole state; the events after it follow
    // without a gap. A browser retries a second after losing the stream.
    json snapshot = StatusJson();
    snapshot["event"] = "snapshot";
    snapshot["ports"] = PortsJson();
    *first = "retry: 1000\n" + *Frame(snapshot);
  }
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, viewer, first](size_t, httplib::DataSink& sink) {
        if (!first->empty()) {
          const std::string text = std::exchange(*first, std::string());
          return sink.write(text.data(), text.size());
        }
        std::deque<Message> batch;
        {
          std::unique_lock<std::mutex> lock(viewer->mu);
          viewer->cv.wait_for(lock, kKeepAlive, [&] {
            return !viewer->queue.empty() || viewer->dropped || stopping.load();
          });
          // A stop ends the stream after what was queued before it.
          if (viewer->dropped || (stopping.load() && viewer->queue.empty())) return false;
          batch.swap(viewer->queue);
        }
        std::string text = batch.empty() ? std::string(": keep-alive\n\n") : std::string();
        for (const Message& m : batch) text += *m;
        return sink.write(text.data(), text.size());
      },
      [this, viewer](bool) {
        std::lock_guard<std::mutex> lock(mu);
        std::erase(viewers, viewer);
      });
}

Dashboard::Dashboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Dashboard> Dashboard::Start(DashboardOptions options, std::string* error) {
  if (WebHostNeedsToken(options.host) && options.token.empty()) {
    *error = "--web " + options.host +
             ": a dashboard on an address other than 127.0.0.1 or ::1 needs web_token in "
             "station.ini's [STATION]";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl& d = *impl;
  const size_t threads = d.options.max_viewers + kExtraConnections;
  d.server.new_task_queue = [threads] { return new ConnectionThreads(threads); };
  d.server.set_write_timeout(kWriteTimeoutSeconds, 0);
  d.server.set_read_timeout(5, 0);
  d.server.set_payload_max_length(64 * 1024);
  d.server.set_socket_options([](int sock) {
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit it: what the kernel holds for a viewer
    // stays bounded too, instead of growing to megabytes for one that
    // does not read.
    const int send_buffer = kSocketSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  });
  d.Routes();
  if (d.options.port == 0) {
    d.bound_port = d.server.bind_to_any_port(d.options.host);
  } else if (d.server.bind_to_port(d.options.host, d.options.port)) {
    d.bound_port = d.options.port;
  }
  if (d.bound_port <= 0) {
    *error = "--web: cannot listen on " + d.options.host + ":" + std::to_string(d.options.port) +
             ": " + std::strerror(errno);
    return nullptr;
  }
  d.listener = std::thread([&d] { d.server.listen_after_bind(); });
  return std::unique_ptr<Dashboard>(new Dashboard(std::move(impl)));
}

Dashboard::~Dashboard() {
  impl_->stopping = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& v : impl_->viewers) {
      std::lock_guard<std::mutex> viewer_lock(v->mu);
      v->cv.notify_all();
    }
  }
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string Dashboard::url() const {
  const std::string& h = impl_->options.host;
  const bool v6 = h.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(impl_->bound_port) + "/";
}

void Dashboard::Event(const nlohmann::json& event) {
  json e = event;
  e["time"] = WallMs();
  const Message m = Frame(e);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->Broadcast(m);
}

void Dashboard::UpdatePorts(const std::vector<PortView>& ports) {
  int64_t now = 0;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const PortView& v : ports) {
    auto [it, added] = impl_->views.try_emplace(v.port, v);
    if (!added && it->second == v) continue;
    it->second = v;
    if (now == 0) now = WallMs();
    json p = PortJson(v);
    p["time"] = now;
    impl_->ports[v.port] = p;
    p["event"] = "port";
    impl_->Broadcast(Frame(p));
  }
}

void Dashboard::SetRecordsStatus(std::string status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (status == impl_->records_status) return;
  impl_->records_status = std::move(status);
  impl_->Broadcast(Frame({{"event", "records"}, {"records", impl_->records_status}, {"time", WallMs()}}));
}

size_t Dashboard::viewers() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->viewers.size();
}

}  // namespace station
