// The plumbing both web pages of the station program share, the station's
// dashboard (dashboard.h) and the line view (line_page.h): one access-token
// rule, one way to answer JSON and errors, connection threads that let
// event streams hold theirs, viewers with bounded queues, and listening.
// Only web/ includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "station/common/status.h"
#include "station/common/web_address.h"
#include "station/web/web_assets.h"

namespace station::web {

using Message = std::shared_ptr<const std::string>;

// A stream with nothing to say sends a comment this often, so that a
// viewer that went away is noticed and proxies keep the stream open.
inline constexpr auto kKeepAlive = std::chrono::seconds(15);

// JSON as sent: texts that are not UTF-8 (a device's, a database's) are
// replaced, never refused.
std::string Dump(const nlohmann::json& j);
// One Server-Sent Event holding `j`.
Message Frame(const nlohmann::json& j);
void SendJson(httplib::Response& res, const nlohmann::json& body);
void Error(httplib::Response& res, int status, const std::string& text);
// Only the parameters an endpoint knows (and `token`), each once; a typo is
// an error rather than silently ignored. False once it has answered 400.
bool KnownParams(const httplib::Request& req, const std::vector<std::string>& known,
                 httplib::Response& res);

// Whether the request carries `token` (Authorization: Bearer, or ?token=);
// any request does when there is none.
bool HasToken(const std::string& token, const httplib::Request& req);
// The rule of every read: nothing but GET and HEAD, and only with the token
// unless the path is a public asset (`is_public`). Answers a refusal and
// returns Handled; Unhandled lets the endpoint answer.
httplib::Server::HandlerResponse AdmitRead(const std::string& token, bool is_public,
                                           const httplib::Request& req, httplib::Response& res,
                                           const std::string& refusal_405);

// A built-in asset, with the page's content rules.
void ServeAsset(const WebAsset& asset, httplib::Response& res);

// One viewer of an event stream: what waits for it, bounded.
struct Viewer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool dropped = false;
};
// Queues `m` for `viewer`, or drops the viewer when `bound` wait already
// (its browser reconnects and starts again from a snapshot).
void Queue(Viewer& viewer, const Message& m, size_t bound);
// What waits for `viewer`, a keep-alive after a quiet while, or "" when its
// stream ends (dropped, or `stopping`).
std::string NextFrames(Viewer& viewer, const std::atomic<bool>& stopping);
// Wakes every one of `viewers`, so that a stop is seen.
void WakeAll(const std::vector<std::shared_ptr<Viewer>>& viewers);
// Answers `res` with an event stream: `first` (the snapshot), then what
// NextFrames gives; `gone` when it ends.
void Stream(httplib::Response& res, std::shared_ptr<Viewer> viewer, std::string first,
            const std::atomic<bool>& stopping, std::function<void()> gone);

// An httplib server as both pages run it: one thread per connection, for
// up to `viewers` event streams and the page's other requests beside them,
// bounded buffers and timeouts.
class Server {
 public:
  explicit Server(size_t viewers);
  ~Server();  // stops serving
  httplib::Server& http() { return server_; }
  // Binds `at` (port 0: any free one) and serves from a thread of its own.
  Status Listen(const WebAddress& at);
  void Stop();
  int port() const { return bound_port_; }

 private:
  httplib::Server server_;
  std::thread listener_;
  int listen_socket_ = -1;
  int bound_port_ = 0;
};

}  // namespace station::web
