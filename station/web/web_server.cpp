#include "station/web/web_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "station/web/dashboard.h"

namespace station::web {
namespace {

using nlohmann::json;

// Connections beside the event streams (page, JSON) served at once.
constexpr size_t kExtraConnections = 32;

// A viewer that takes no bytes for this long is cut off; it also bounds how
// long a stop waits for such a viewer.
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr int kSocketSendBuffer = 64 * 1024;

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

}  // namespace

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Message Frame(const json& j) {
  return std::make_shared<const std::string>("data: " + Dump(j) + "\n\n");
}

void SendJson(httplib::Response& res, const json& body) {
  res.set_content(Dump(body) + "\n", "application/json");
}

void Error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  SendJson(res, {{"error", text}});
}

bool KnownParams(const httplib::Request& req, const std::vector<std::string>& known,
                 httplib::Response& res) {
  for (const auto& [name, value] : req.params) {
    const bool ok = name == "token" || std::find(known.begin(), known.end(), name) != known.end();
    if (!ok || req.get_param_value_count(name) > 1) {
      Error(res, 400, "unknown or repeated parameter '" + name + "'");
      return false;
    }
  }
  return true;
}

bool HasToken(const std::string& token, const httplib::Request& req) {
  if (token.empty()) return true;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) return TokenMatches(token, auth.substr(7));
  return req.has_param("token") && TokenMatches(token, req.get_param_value("token"));
}

httplib::Server::HandlerResponse AdmitRead(const std::string& token, bool is_public,
                                           const httplib::Request& req, httplib::Response& res,
                                           const std::string& refusal_405) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    Error(res, 405, refusal_405);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!HasToken(token, req) && !is_public) {
    res.set_header("WWW-Authenticate", "Bearer");
    Error(res, 401, "a valid token is needed (Authorization: Bearer, or ?token=)");
    return httplib::Server::HandlerResponse::Handled;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  return httplib::Server::HandlerResponse::Unhandled;
}

void ServeAsset(const WebAsset& asset, httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  res.set_content(asset.data, asset.size, asset.type);
}

void Queue(Viewer& v, const Message& m, size_t bound) {
  std::lock_guard<std::mutex> lock(v.mu);
  if (v.dropped) return;
  if (v.queue.size() >= bound) {
    v.dropped = true;
    v.queue.clear();
  } else {
    v.queue.push_back(m);
  }
  v.cv.notify_one();
}

std::string NextFrames(Viewer& viewer, const std::atomic<bool>& stopping) {
  std::deque<Message> batch;
  {
    std::unique_lock<std::mutex> lock(viewer.mu);
    viewer.cv.wait_for(lock, kKeepAlive,
                       [&] { return !viewer.queue.empty() || viewer.dropped || stopping.load(); });
    // A stop ends the stream after what was queued before it.
    if (viewer.dropped || (stopping.load() && viewer.queue.empty())) return "";
    batch.swap(viewer.queue);
  }
  std::string text = batch.empty() ? std::string(": keep-alive\n\n") : std::string();
  for (const Message& m : batch) text += *m;
  return text;
}

void WakeAll(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  for (const auto& v : viewers) {
    std::lock_guard<std::mutex> viewer_lock(v->mu);
    v->cv.notify_all();
  }
}

void Stream(httplib::Response& res, std::shared_ptr<Viewer> viewer, std::string first,
            const std::atomic<bool>& stopping, std::function<void()> gone) {
  auto pending = std::make_shared<std::string>(std::move(first));
  res.set_chunked_content_provider(
      "text/event-stream",
      [viewer, pending, &stopping](size_t, httplib::DataSink& sink) {
        const std::string text =
            pending->empty() ? NextFrames(*viewer, stopping) : std::exchange(*pending, "");
        return !text.empty() && sink.write(text.data(), text.size());
      },
      [gone = std::move(gone)](bool) { gone(); });
}

Server::Server(size_t viewers) {
  server_.new_task_queue = [threads = viewers + kExtraConnections] {
    return new ConnectionThreads(threads);
  };
  server_.set_write_timeout(kWriteTimeoutSeconds, 0);
  server_.set_read_timeout(5, 0);
  server_.set_payload_max_length(64 * 1024);
  server_.set_socket_options([this](int sock) {
    listen_socket_ = sock;  // the last one made is the one bound
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit it: what the kernel holds for a viewer
    // stays bounded too, instead of growing to megabytes for one that
    // does not read.
    const int send_buffer = kSocketSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  });
}

Server::~Server() { Stop(); }

Status Server::Listen(const WebAddress& at) {
  if (at.port == 0) {
    bound_port_ = server_.bind_to_any_port(at.host);
  } else if (server_.bind_to_port(at.host, at.port)) {
    bound_port_ = at.port;
  }
  if (bound_port_ <= 0) {
    return Status::Error(std::string("cannot listen there: ") + std::strerror(errno));
  }
  // The library listens with a backlog of 5: more connections at once (the
  // pages of a line reconnecting after a restart, programs asking
  // together) would have their SYNs dropped and wait a second or more to
  // be tried again. The kernel's own bound instead.
  ::listen(listen_socket_, SOMAXCONN);
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  return Status::Ok();
}

void Server::Stop() {
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

}  // namespace station::web
