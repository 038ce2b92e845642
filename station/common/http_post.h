// One JSON POST over HTTP or HTTPS (libcurl), for what the station hands
// to other programs of the plant: the alerts and the MES hand-off. The
// peer's certificate and name are always checked; a token goes in a header
// and never into a message; only a 2xx answer counts as delivered.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "station/common/status.h"

namespace station {

struct HttpPost {
  std::string url;    // http:// or https://
  std::string token;  // sent as "Authorization: Bearer TOKEN"; empty: none
  std::vector<std::pair<std::string, std::string>> headers;  // more, name and value
  std::string body;   // JSON
  // The whole exchange, connecting included.
  std::chrono::milliseconds timeout{10000};
};

// Ok once the peer answered 2xx. Otherwise why not, as a person reads it:
// "HTTP 503", "Connection refused", "Timeout was reached"; never the token.
Status PostJson(const HttpPost& post);

// Whether `url` is one PostJson takes: http:// or https://, a host, no
// blank or control character, and no user or password: a secret travels in
// a token setting, which every message masks, never in an address.
bool IsHttpUrl(const std::string& url);

// Whether `url` names a user (and maybe a password) before its host.
bool HasUserinfo(const std::string& url);
// `url` with what stands before the host's "@" shown as "***".
std::string MaskUserinfo(const std::string& url);

// Whether `url` reaches its peer over the network in the clear: http:// to
// a host other than this machine's loopback.
bool IsPlainRemoteUrl(const std::string& url);

}  // namespace station
