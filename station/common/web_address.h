// The dashboard's address as `run --web`, station.ini's web= and doctor read
// it, and which addresses need an access token: one reading, so that doctor
// never passes an address that `run` refuses, nor the other way round.
#pragma once

#include <string>

#include "station/common/status.h"

namespace station {

struct WebAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;      // 0: any free port

  // "HOST:PORT", an IPv6 host in brackets: the form it is read in.
  std::string ToString() const;
  bool operator==(const WebAddress&) const = default;
};

// The dashboard's port of a service-run station that sets no web=: fixed
// for the station directory (from its last name: /var/lib/hollowstave/line3
// is always the same port), from 8000 to 8999, so that each instance of the
// service has its own without a setting.
int InstanceWebPort(const std::string& dir);

// "HOST:PORT" or "[IPv6]:PORT", the port from 0 to 65535. The reason, not
// naming where the text came from, when it is not one.
StatusOr<WebAddress> ParseWebAddress(const std::string& text);

// A host alone, as `run --web-default` takes it: a name, an IPv4 address,
// an IPv6 address with or without brackets (returned without). HOST:PORT
// is refused: the port is not the caller's to give.
StatusOr<std::string> ParseWebHost(const std::string& text);

// Whether a dashboard bound to `host` needs a token: any host but the
// loopback addresses of this machine's own users (127.0.0.1, ::1, localhost).
bool WebHostNeedsToken(const std::string& host);

// Whether a dashboard may listen at `address` with the access token `token`
// ("" for none): an error naming web_token when it needs one and has none.
Status CheckWebAccess(const WebAddress& address, const std::string& token);

}  // namespace station
