// The line view's web page (`hollowstave line serve`): one page for every
// station of a line, the figures as JSON beside it (/api/line), and each
// new reading pushed live to the page as a Server-Sent Event. It shows
// what it is handed (line/line_view.h reads it; cli/ wires the two) and
// only reads; the access token rules are the dashboard's (web_server.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "station/common/status.h"
#include "station/common/web_address.h"

namespace station {

struct LinePageOptions {
  WebAddress address{"127.0.0.1", 0};  // port 0: any free port
  std::string token;                   // empty: none; required unless the host is loopback
  size_t max_viewers = 200;            // event streams at once; more get 503
  size_t viewer_queue = 64;            // readings waiting for one viewer before it is dropped
};

class LinePage {
 public:
  // Binds and starts serving; the reason when it cannot (CheckWebAccess, or
  // an address it cannot listen on).
  static StatusOr<std::unique_ptr<LinePage>> Start(LinePageOptions options);
  ~LinePage();  // ends every stream and stops serving
  LinePage(const LinePage&) = delete;
  LinePage& operator=(const LinePage&) = delete;

  std::string url() const;  // "http://HOST:PORT/"

  // The latest figures (LineFiguresJson); viewers get them when they
  // changed. Clears the trouble.
  void Show(const nlohmann::json& figures);
  // Why the figures cannot be read now (the database away), shown over the
  // last ones until the next Show.
  void Trouble(const std::string& text);

  struct Impl;

 private:
  explicit LinePage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace station
