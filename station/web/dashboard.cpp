#include "station/web/dashboard.h"
#include "station/common/clock.h"

#include <arpa/inet.h>
#include <limits.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "station/common/decimal.h"
#include "station/common/file_system.h"
#include "station/records/records.h"
#include "station/records/records_query.h"
#include "station/status/status_json.h"
#include "station/web/web_assets.h"
#include "station/web/web_server.h"

namespace station {
namespace {

using nlohmann::json;
using web::Error;
using web::Frame;
using web::KnownParams;
using web::Message;
using web::SendJson;
using web::Viewer;
using web::Dump;
constexpr int kDefaultUnits = 100;
constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int64_t kDefaultUnitsSpanMs = kDayMs;  // /api/units without since: 24h
constexpr int kMaxUnits = 10000;
constexpr const char* kLabelPath = "/api/label";
// Refused terminals a new viewer is shown, the latest.
constexpr size_t kKeptRefusals = 20;
// Failure texts in /api/yield, the most frequent first: a screenful, however
// many different texts the runs had.
constexpr size_t kMaxFailureTexts = 100;
// What a request turned away for too many record reads is told: by then
// the reads before it are done, unless the records are huge.
constexpr const char* kQueryRetryAfterSeconds = "2";

// `since` in the forms of `records --since`, or `fallback` when the request
// has none.
StatusOr<int64_t> ReadSince(const httplib::Request& req, int64_t fallback, int64_t now) {
  if (!req.has_param("since")) return fallback;
  auto since = ParseSince(req.get_param_value("since"), now);
  if (!since.ok()) return since.status().Prefixed("since: ");
  return since;
}

// How many of the newest units to list: `limit`, or the default.
StatusOr<int> ReadLimit(const httplib::Request& req) {
  if (!req.has_param("limit")) return kDefaultUnits;
  const auto limit = ParseDecimalIn(req.get_param_value("limit"), 1, kMaxUnits);
  if (!limit) return Status::Error("limit: a number from 1 to " + std::to_string(kMaxUnits));
  return *limit;
}

// How to split the yield: `by`, "" for no split.
StatusOr<std::string> ReadBy(const httplib::Request& req) {
  const std::string by = req.has_param("by") ? req.get_param_value("by") : "";
  if (!by.empty() && by != "hour" && by != "package" && by != "port") {
    return Status::Error("by: hour, package or port");
  }
  return by;
}

// The places for reads of the records: `max` at once, up to `max_waiting`
// more waiting for one, each at most `wait`.
class QueryPlaces {
 public:
  QueryPlaces(size_t max, size_t max_waiting, std::chrono::milliseconds wait)
      : max_(max), max_waiting_(max_waiting), wait_(wait) {}

  // True once the caller holds a place (Give it back); false when too many
  // wait already or none came free in time. `waiting` is called when the
  // caller starts to wait.
  bool Take(const std::function<void()>& waiting) {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_ < max_) {
      ++running_;
      return true;
    }
    if (waiting_ >= max_waiting_) return false;
    ++waiting_;
    if (waiting) {
      lock.unlock();
      waiting();
      lock.lock();
    }
    const bool free = cv_.wait_for(lock, wait_, [&] { return running_ < max_; });
    --waiting_;
    if (free) ++running_;
    return free;
  }

  void Give() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    cv_.notify_one();
  }

 private:
  const size_t max_;
  const size_t max_waiting_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

// One place of QueryPlaces, given back when it goes.
class QueryPlace {
 public:
  QueryPlace(QueryPlaces& places, const std::function<void()>& waiting)
      : places_(places.Take(waiting) ? &places : nullptr) {}
  ~QueryPlace() {
    if (places_) places_->Give();
  }
  QueryPlace(const QueryPlace&) = delete;
  QueryPlace& operator=(const QueryPlace&) = delete;
  bool taken() const { return places_ != nullptr; }

 private:
  QueryPlaces* places_;
};

json YieldJson(const YieldReport& report, int64_t since, const std::string& by) {
  json groups = json::array();
  for (const auto& [key, t] : report.groups) {
    json group = TallyJson(t);
    group["key"] = key;
    groups.push_back(group);
  }
  json out = TallyJson(report.total);
  out.update({{"since", IsoTime(since)},
              {"runs", report.runs},
              {"by", by},
              {"groups", groups},
              {"failures", FailuresJson(report)},
              {"failure_texts", report.failure_texts}});
  return out;
}

// The line view's page and script (line*) are not the dashboard's.
bool DashboardAsset(const WebAsset& asset) { return !std::string(asset.name).starts_with("line"); }

std::string AssetPath(const WebAsset& asset) {
  return asset.name == std::string("index.html") ? "/" : std::string("/") + asset.name;
}

// The page's style sheet and script (and the advice table) are the same in
// every station and hold none of its data: a browser that opened
// /?token=... asks for them by the names the page gives, without the
// token, and must get them. The page itself and every endpoint still need
// the token.
bool PublicAsset(const std::string& path) {
  for (const WebAsset& asset : WebAssets()) {
    if (!DashboardAsset(asset)) continue;
    if (asset.name != std::string("index.html") && path == AssetPath(asset)) return true;
  }
  return false;
}

// How the records are kept, as the page and programs see it: the store's
// own words, and a state word to act on: "local" (the station's own file
// only), "connected" (the line's database takes the runs) or "unreachable"
// (they wait in the station's file until it is back).
struct RecordsView {
  std::string text = "sqlite";
  std::string state = "local";
  bool operator==(const RecordsView&) const = default;
};

// The station's offset from UTC now, in minutes east: the page shows times
// and the day's hours as the station's clock reads them, wherever it runs.
int UtcOffsetMinutes(int64_t now_ms) {
  const time_t now = static_cast<time_t>(now_ms / 1000);
  struct tm local {};
  ::localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
}

// Whether `path` is made of plain names only: none empty, "." or "..".
bool PlainNames(const std::string& path) {
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// `path`, once it is a plain file below `folder` when both are resolved.
bool Below(const std::string& path, const std::string& folder) {
  const std::string real_folder = RealPath(folder);
  const std::string real_path = RealPath(path);
  return !real_folder.empty() && real_path.starts_with(real_folder + "/");
}

}  // namespace

StatusOr<std::string> RunLogFile(const std::string& dir, const std::string& log_path,
                                 const std::vector<std::string>& folders) {
  if (log_path.empty()) return Status::Error("the run has no log");
  const std::string path = log_path.starts_with('/') ? log_path : dir + "/" + log_path;
  if (!PlainNames(log_path) || path.find('\0') != std::string::npos) {
    return Status::Error("the run's log is not in a log folder");
  }
  // Links are not followed to the file: the one served is the one named.
  if (FileSystem::Default().KindOf(path, Links::kNoFollow) != PathKind::kFile) {
    return Status::Error("the run's log is no longer there");
  }
  for (const std::string& folder : folders) {
    if (path.starts_with(folder + "/") && Below(path, folder)) return path;
  }
  return Status::Error("the run's log is not in a log folder");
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
  using Request = httplib::Request;
  using Response = httplib::Response;
  using Handler = std::function<void(const Request&, Response&)>;

  explicit Impl(DashboardOptions o);

  DashboardOptions options;
  std::atomic<bool> stopping{false};
  web::Server server{options.max_viewers};
  QueryPlaces queries{options.max_queries, options.waiting_queries, options.query_wait};

  // Everything below under `mu`: the state a new viewer starts from and the
  // viewers that follow it, so that nothing falls between the two.
  mutable std::mutex mu;
  std::map<int, PortView> views;  // as last shown
  std::map<int, json> ports;      // the same as JSON, with the time of the change
  RecordsView records;
  // The MES hand-off (mes_url=): "none" without one.
  RecordsView mes{"none", "none"};
  // The alerts raised and not cleared, in the order of their rule and port.
  std::map<std::string, json> alerts;
  int64_t records_pending = 0;
  std::string records_pending_text;
  std::vector<std::shared_ptr<Viewer>> viewers;
  // The latest refusals, newest first: a page opened later still shows them.
  std::deque<json> refused;
  int64_t started_ms = WallMs();

  void Broadcast(const Message& m) {
    // Under `mu`: each viewer's lock is held only to queue.
    for (const auto& v : viewers) web::Queue(*v, m, options.viewer_queue);
  }

  json AlertsJson() const {
    json list = json::array();
    for (const auto& [key, alert] : alerts) list.push_back(alert);
    return list;
  }

  json PortsJson() const {
    json list = json::array();
    for (const auto& [index, p] : ports) list.push_back(p);
    return list;
  }

  json StatusJson() const {
    return {{"caption", options.caption},
            {"dir", options.dir},
            {"records", records.text},
            {"records_state", records.state},
            {"records_pending", records_pending},
            {"records_pending_text", records_pending_text},
            {"mes", mes.text},
            {"mes_state", mes.state},
            {"alerts", AlertsJson()},
            {"viewers", viewers.size()},
            {"started_ms", started_ms},
            {"fade_minutes", options.fade_minutes},
            {"labels", !options.token.empty() && options.labels != nullptr},
            {"utc_offset_minutes", UtcOffsetMinutes(WallMs())},
            {"time", WallMs()}};
  }

  // Reads the records through `read` when there is a place for one more
  // reader; 503 when there is none, or the records cannot be read.
  template <typename Read>
  void ReadRecords(Response& res, Read read) {
    QueryPlace place(queries, options.query_waiting);
    if (!place.taken()) {
      res.set_header("Retry-After", kQueryRetryAfterSeconds);
      return Error(res, 503, "busy reading the records for other requests: try again shortly");
    }
    if (options.query_started) options.query_started();
    auto records_file = Records::Open(options.dir, RecordsAccess::kRead);
    if (!records_file.ok()) return Error(res, 503, records_file.status().message());
    Status done = read(**records_file);
    records_file->reset();
    // A read takes a few MiB in whichever of the allocator's arenas its
    // thread uses; handed back, they do not stay with the station.
    ::malloc_trim(0);
    if (!done.ok()) return Error(res, 503, done.message());
  }

  void Routes();
  // `handler` answers GET and HEAD of `path` once the request's parameters
  // are among `params`.
  void Get(const std::string& path, std::vector<std::string> params, Handler handler);
  // Every request, before its endpoint: only reading, and only with the
  // token when there is one.
  httplib::Server::HandlerResponse Admit(const Request& req, Response& res) const;
  // The endpoints (docs/dashboard.md).
  void ApiPorts(const Request& req, Response& res);
  void ApiStatus(const Request& req, Response& res);
  void ApiUnits(const Request& req, Response& res);
  void ApiYield(const Request& req, Response& res);
  void ApiEvents(const Request& req, Response& res);
  void ApiLog(const Request& req, Response& res);
  void ApiLabel(const Request& req, Response& res);
  // Whether a write may go ahead: writes are on (a token), the token came
  // in the Authorization header, and the request is no other site's. Once
  // it has answered the refusal, false.
  bool AdmitWrite(const Request& req, Response& res) const;
  // The run log of run `run` at `log_path` (none: no such run).
  void ServeLog(Response& res, const std::string& run,
                const std::optional<std::string>& log_path) const;
  // A new viewer's first frames (the snapshot), or "" when there are as many
  // viewers as allowed.
  std::string Join(const std::shared_ptr<Viewer>& viewer);
};

void Dashboard::Impl::Routes() {
  server.http().set_pre_routing_handler(
      [this](const Request& req, Response& res) { return Admit(req, res); });
  for (const WebAsset& asset : WebAssets()) {
    if (!DashboardAsset(asset)) continue;
    Get(AssetPath(asset), {}, [asset](const Request&, Response& res) { web::ServeAsset(asset, res); });
  }
  Get("/api/ports", {}, [this](const Request& req, Response& res) { ApiPorts(req, res); });
  Get("/api/status", {}, [this](const Request& req, Response& res) { ApiStatus(req, res); });
  Get("/api/units", {"since", "limit"},
      [this](const Request& req, Response& res) { ApiUnits(req, res); });
  Get("/api/yield", {"since", "by"},
      [this](const Request& req, Response& res) { ApiYield(req, res); });
  Get("/api/events", {}, [this](const Request& req, Response& res) { ApiEvents(req, res); });
  Get("/api/log", {"run"}, [this](const Request& req, Response& res) { ApiLog(req, res); });
  server.http().Post(kLabelPath, [this](const Request& req, Response& res) {
    if (AdmitWrite(req, res) && KnownParams(req, {}, res)) ApiLabel(req, res);
  });
}

void Dashboard::Impl::Get(const std::string& path, std::vector<std::string> params,
                          Handler handler) {
  server.http().Get(path, [params = std::move(params), handler = std::move(handler)](const Request& req,
                                                                              Response& res) {
    if (KnownParams(req, params, res)) handler(req, res);
  });
}

httplib::Server::HandlerResponse Dashboard::Impl::Admit(const Request& req, Response& res) const {
  // Reading: nothing but GET and HEAD, whatever the path; the one write is
  // a label's POST, admitted by its own rules (AdmitWrite).
  if (req.method == "POST" && req.path == kLabelPath) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  }
  return web::AdmitRead(options.token, PublicAsset(req.path), req, res,
                        "the dashboard only reads (GET or HEAD), but for POST /api/label");
}

bool Dashboard::Impl::AdmitWrite(const Request& req, Response& res) const {
  if (options.token.empty() || !options.labels) {
    Error(res, 403, "writing needs web_token in station.ini's [STATION]");
    return false;
  }
  // Only the header: a token in the address could be sent by any page.
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) != 0 || !TokenMatches(options.token, auth.substr(7))) {
    res.set_header("WWW-Authenticate", "Bearer");
    Error(res, 401, "a write needs the token in its Authorization: Bearer header");
    return false;
  }
  // Another site's page cannot send JSON without the browser asking first
  // (which is never answered), nor hide where it comes from.
  const std::string type = req.get_header_value("Content-Type");
  if (type.substr(0, type.find(';')) != "application/json") {
    Error(res, 415, "a write is JSON: Content-Type: application/json");
    return false;
  }
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
    Error(res, 403, "a write from another site's page is refused");
    return false;
  }
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") {
    Error(res, 403, "a write from another site's page is refused");
    return false;
  }
  return true;
}

void Dashboard::Impl::ApiLabel(const Request& req, Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("port") || !body["port"].is_number_integer() ||
      !body.contains("label") || !body["label"].is_string()) {
    return Error(res, 400, "give {\"port\": N, \"label\": \"TEXT\"}");
  }
  const int64_t port = body["port"].get<int64_t>();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (port < 1 || port > INT32_MAX || !views.contains(static_cast<int>(port))) {
      return Error(res, 400, "no such port: " + std::to_string(port));
    }
  }
  const StatusOr<std::string> label = CheckLabel(body["label"].get<std::string>());
  if (!label.ok()) return Error(res, 400, label.status().message());
  if (!options.labels->Hand(static_cast<int>(port), *label)) {
    return Error(res, 503, "the station takes no labels now");
  }
  SendJson(res, {{"port", port}, {"label", *label}});
}

void Dashboard::Impl::ApiPorts(const Request&, Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  SendJson(res, {{"ports", PortsJson()},
                 {"records", records.text},
                 {"records_state", records.state},
                 {"time", WallMs()}});
}

void Dashboard::Impl::ApiStatus(const Request&, Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  SendJson(res, StatusJson());
}

void Dashboard::Impl::ApiUnits(const Request& req, Response& res) {
  const int64_t now = WallMs();
  const auto since = ReadSince(req, now - kDefaultUnitsSpanMs, now);
  if (!since.ok()) return Error(res, 400, since.status().message());
  const auto limit = ReadLimit(req);
  if (!limit.ok()) return Error(res, 400, limit.status().message());
  ReadRecords(res, [&](Records& records) -> Status {
    const auto page = ReadUnits(records, *since, *limit);
    if (!page.ok()) return page.status();
    // Written run by run: a page of many units is never held twice over.
    std::string units;
    for (const RunRecord& run : page->units) units += (units.empty() ? "" : ",") + Dump(RunJson(run));
    res.set_content("{\"since\":" + Dump(IsoTime(*since)) + ",\"total\":" +
                        std::to_string(page->total) + ",\"units\":[" + units + "]}\n",
                    "application/json");
    return Status::Ok();
  });
}

void Dashboard::Impl::ApiYield(const Request& req, Response& res) {
  const int64_t now = WallMs();
  const auto since = ReadSince(req, now - now % kDayMs, now);  // today, UTC
  if (!since.ok()) return Error(res, 400, since.status().message());
  const auto by = ReadBy(req);
  if (!by.ok()) return Error(res, 400, by.status().message());
  ReadRecords(res, [&](Records& records) -> Status {
    const auto report = ReadYield(records, *since, *by, kMaxFailureTexts);
    if (!report.ok()) return report.status();
    SendJson(res, YieldJson(*report, *since, *by));
    return Status::Ok();
  });
}

// A run's log as text, by the run's id; only a file below the log folders.
void Dashboard::Impl::ApiLog(const Request& req, Response& res) {
  const std::string run = req.has_param("run") ? req.get_param_value("run") : "";
  const auto id = ParseDecimalIn(run, 1, std::numeric_limits<int>::max());
  if (!id) return Error(res, 400, "run: a run's number");
  ReadRecords(res, [&](Records& records) -> Status {
    std::optional<std::string> log_path;
    Status read = records.Query("SELECT log_path FROM runs WHERE id = ?1", {*id},
                                [&](const RecordRow& row) {
                                  log_path = row.IsNull(0) ? "" : row.Text(0);
                                });
    if (read.ok()) ServeLog(res, run, log_path);
    return read;
  });
}

void Dashboard::Impl::ServeLog(Response& res, const std::string& run,
                               const std::optional<std::string>& log_path) const {
  if (!log_path) return Error(res, 404, "no run " + run);
  const auto file = RunLogFile(options.dir, *log_path, options.log_folders);
  if (!file.ok()) return Error(res, 404, file.status().message());
  const auto body = FileSystem::Default().ReadFile(*file);
  if (!body.ok()) return Error(res, 404, "the run's log cannot be read");
  // Shown as text whatever the worker printed; never run as a page.
  res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  res.set_content(*body, "text/plain; charset=utf-8");
}

void Dashboard::Impl::ApiEvents(const Request& req, Response& res) {
  res.set_header("X-Accel-Buffering", "no");
  if (req.method == "HEAD") {
    res.set_header("Content-Type", "text/event-stream");
    return;
  }
  auto viewer = std::make_shared<Viewer>();
  std::string first = Join(viewer);
  if (first.empty()) {
    res.set_header("Retry-After", "10");
    return Error(res, 503, "too many viewers");
  }
  web::Stream(res, viewer, std::move(first), stopping, [this, viewer] {
    std::lock_guard<std::mutex> lock(mu);
    std::erase(viewers, viewer);
  });
}

std::string Dashboard::Impl::Join(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard<std::mutex> lock(mu);
  if (viewers.size() >= options.max_viewers) return "";
  viewers.push_back(viewer);
  // The stream begins with the whole state; the events after it follow
  // without a gap. A browser retries a second after losing the stream.
  json snapshot = StatusJson();
  snapshot["event"] = "snapshot";
  snapshot["ports"] = PortsJson();
  snapshot["refused"] = json(refused);
  return "retry: 1000\n" + *Frame(snapshot);
}

Dashboard::Impl::Impl(DashboardOptions o) : options(std::move(o)) { Routes(); }

Dashboard::Dashboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusOr<std::unique_ptr<Dashboard>> Dashboard::Start(DashboardOptions options) {
  if (Status access = CheckWebAccess(options.address, options.token); !access.ok()) return access;
  auto impl = std::make_unique<Impl>(std::move(options));
  if (Status listening = impl->server.Listen(impl->options.address); !listening.ok()) {
    return listening;
  }
  return std::unique_ptr<Dashboard>(new Dashboard(std::move(impl)));
}

Dashboard::~Dashboard() {
  impl_->stopping = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    web::WakeAll(impl_->viewers);
  }
  impl_->server.Stop();
}

std::string Dashboard::url() const {
  return "http://" + WebAddress{impl_->options.address.host, impl_->server.port()}.ToString() + "/";
}

void Dashboard::Event(const nlohmann::json& event) {
  json e = event;
  e["time"] = WallMs();
  const Message m = Frame(e);
  std::lock_guard<std::mutex> lock(impl_->mu);
  const std::string name = e.value("event", "");
  if (name == "refused") {
    std::erase_if(impl_->refused, [&](const json& r) { return r["id"] == e["id"]; });
    impl_->refused.push_front(e);
    if (impl_->refused.size() > kKeptRefusals) impl_->refused.pop_back();
  } else if (name == "mes") {
    impl_->mes = {e.value("text", ""), e.value("reachable", false) ? "connected" : "unreachable"};
  } else if (name == "alert") {
    const std::string key = e.value("rule", "") + ":" + std::to_string(e.value("port", 0));
    if (e.value("state", "") == "raised") impl_->alerts[key] = e;
    else impl_->alerts.erase(key);
  }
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
    json p = PortViewJson(v);
    p["time"] = now;
    impl_->ports[v.port] = p;
    p["event"] = "port";
    impl_->Broadcast(Frame(p));
  }
}

void Dashboard::ShowPorts(int count) {
  std::vector<PortView> empty;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int port = 1; port <= count; ++port) {
      if (impl_->views.contains(port)) continue;
      PortView view;
      view.port = port;
      view.state = "empty";
      empty.push_back(std::move(view));
    }
  }
  UpdatePorts(empty);
}

void Dashboard::SetRecordsStatus(std::string text, bool reachable) {
  RecordsView view{std::move(text), reachable ? "connected" : "unreachable"};
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (view == impl_->records) return;
  impl_->records = std::move(view);
  impl_->Broadcast(Frame({{"event", "records"},
                          {"records", impl_->records.text},
                          {"records_state", impl_->records.state},
                          {"time", WallMs()}}));
}

void Dashboard::SetPendingRecords(int64_t pending, std::string text) {
  // Viewers follow the station's own records_pending event.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->records_pending = pending;
  impl_->records_pending_text = std::move(text);
}

size_t Dashboard::viewers() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->viewers.size();
}

}  // namespace station
