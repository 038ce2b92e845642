#include "station/web/line_page.h"

#include <mutex>

#include "station/common/clock.h"
#include "station/web/web_assets.h"
#include "station/web/web_server.h"

namespace station {
namespace {

using nlohmann::json;
using Request = httplib::Request;
using Response = httplib::Response;

// The page's own files and the dashboard's style sheet, by the paths the
// page names: the page at "/".
const WebAsset* AssetAt(const std::string& path) {
  for (const WebAsset& asset : WebAssets()) {
    const std::string name = asset.name;
    if (name == "line.html"
            ? path == "/"
            : (name.starts_with("line") || name == "style.css") && path == "/" + name) {
      return &asset;
    }
  }
  return nullptr;
}

}  // namespace

struct LinePage::Impl {
  explicit Impl(LinePageOptions o) : options(std::move(o)) {}

  LinePageOptions options;
  std::atomic<bool> stopping{false};
  web::Server server{options.max_viewers};

  // Under `mu`: the state a new viewer starts from and the viewers that
  // follow it, so that nothing falls between the two.
  std::mutex mu;
  json figures;  // null until the first reading
  std::string trouble;
  std::vector<std::shared_ptr<web::Viewer>> viewers;

  json State() const {
    json state = {{"event", "line"}, {"figures", figures}, {"trouble", trouble}};
    return state;
  }
  void Broadcast() {
    const web::Message m = web::Frame(State());
    for (const auto& v : viewers) web::Queue(*v, m, options.viewer_queue);
  }
  void Routes();
};

void LinePage::Impl::Routes() {
  httplib::Server& http = server.http();
  http.set_pre_routing_handler([this](const Request& req, Response& res) {
    // The script and the style sheet hold no data of the line: a browser
    // that opened /?token=... asks for them without it.
    const WebAsset* asset = AssetAt(req.path);
    const bool is_public = asset && req.path != "/";
    return web::AdmitRead(options.token, is_public, req, res,
                          "the line view only reads (GET or HEAD)");
  });
  for (const WebAsset& asset : WebAssets()) {
    const std::string name = asset.name;
    const std::string path = name == "line.html" ? "/" : "/" + name;
    if (AssetAt(path) != &asset) continue;
    http.Get(path, [&asset](const Request& req, Response& res) {
      if (web::KnownParams(req, {}, res)) web::ServeAsset(asset, res);
    });
  }
  http.Get("/api/line", [this](const Request& req, Response& res) {
    if (!web::KnownParams(req, {}, res)) return;
    std::lock_guard<std::mutex> lock(mu);
    if (figures.is_null()) {
      res.set_header("Retry-After", "2");
      return web::Error(res, 503,
                        trouble.empty() ? "the line's figures are not read yet" : trouble);
    }
    json body = figures;
    body["trouble"] = trouble;
    web::SendJson(res, body);
  });
  http.Get("/api/events", [this](const Request& req, Response& res) {
    if (!web::KnownParams(req, {}, res)) return;
    res.set_header("X-Accel-Buffering", "no");
    if (req.method == "HEAD") {
      res.set_header("Content-Type", "text/event-stream");
      return;
    }
    auto viewer = std::make_shared<web::Viewer>();
    std::string first;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (viewers.size() >= options.max_viewers) {
        res.set_header("Retry-After", "10");
        return web::Error(res, 503, "too many viewers");
      }
      viewers.push_back(viewer);
      // A browser retries a second after losing the stream.
      first = "retry: 1000\n" + *web::Frame(State());
    }
    web::Stream(res, viewer, std::move(first), stopping, [this, viewer] {
      std::lock_guard<std::mutex> lock(mu);
      std::erase(viewers, viewer);
    });
  });
}

LinePage::LinePage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusOr<std::unique_ptr<LinePage>> LinePage::Start(LinePageOptions options) {
  if (Status access = CheckWebAccess(options.address, options.token); !access.ok()) return access;
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->Routes();
  if (Status listening = impl->server.Listen(impl->options.address); !listening.ok()) {
    return listening;
  }
  return std::unique_ptr<LinePage>(new LinePage(std::move(impl)));
}

LinePage::~LinePage() {
  impl_->stopping = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    web::WakeAll(impl_->viewers);
  }
  impl_->server.Stop();
}

std::string LinePage::url() const {
  return "http://" + WebAddress{impl_->options.address.host, impl_->server.port()}.ToString() + "/";
}

void LinePage::Show(const json& figures) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A reading that changed nothing but its time is not sent again.
  json before = impl_->figures, after = figures;
  if (before.is_object()) before.erase("time");
  after.erase("time");
  const bool same = before == after && impl_->trouble.empty();
  impl_->figures = figures;
  impl_->trouble.clear();
  if (!same) impl_->Broadcast();
}

void LinePage::Trouble(const std::string& text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (text == impl_->trouble) return;
  impl_->trouble = text;
  impl_->Broadcast();
}

}  // namespace station
