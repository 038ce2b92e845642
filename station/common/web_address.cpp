/*
 * Reads address text into a host and port, writes it back, decides which hosts need a token and
 * derives a port from a directory's name. Brackets exist only in the text: parsing strips them,
 * ToString restores them around a host with a colon. ParseWebHost goes through ParseWebAddress, so
 * both read hosts alike.
 */
#include "station/common/web_address.h"

#include "station/common/decimal.h"

namespace station {
namespace {

constexpr const char* kForm = "not HOST:PORT or [IPv6]:PORT";

}  // namespace

std::string WebAddress::ToString() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

StatusOr<WebAddress> ParseWebAddress(const std::string& text) {
  const bool bracketed = !text.empty() && text[0] == '[';
  size_t host_end = 0;    // one past the host
  size_t port_begin = 0;  // after the colon
  if (bracketed) {
    host_end = text.find(']');
    if (host_end == std::string::npos || host_end + 1 >= text.size() || text[host_end + 1] != ':') {
      return Status::Error(kForm);
    }
    port_begin = host_end + 2;
  } else {
    // A second colon would be an IPv6 address without its brackets, whose
    // last group could not be told from the port.
    host_end = text.find(':');
    if (host_end == std::string::npos || text.find(':', host_end + 1) != std::string::npos) {
      return Status::Error(kForm);
    }
    port_begin = host_end + 1;
  }
  WebAddress address;
  // For "[::1]:9000", host_end is 4 and port_begin 6: three characters from index 1 give "::1".
  address.host = text.substr(bracketed ? 1 : 0, host_end - (bracketed ? 1 : 0));
  if (address.host.empty()) {
    return Status::Error("no host: give the address to listen on, e.g. 127.0.0.1:8080");
  }
  const auto port = ParseDecimalIn(std::string_view(text).substr(port_begin), 0, 65535);
  if (!port) return Status::Error("the port is a number from 0 to 65535");
  address.port = *port;
  return address;
}

StatusOr<std::string> ParseWebHost(const std::string& text) {
  const bool bracketed = !text.empty() && text[0] == '[';
  const size_t colon = text.find(':');
  // Two colons or more make an IPv6 address; one would be a port.
  const bool bare_v6 = !bracketed && colon != std::string::npos && text.rfind(':') != colon;
  if (!bracketed && colon != std::string::npos && !bare_v6) {
    return Status::Error("a host without a port, e.g. 127.0.0.1 or ::1");
  }
  // A dummy port lets the full parser judge the host: "::1" becomes "[::1]:0", while "[::1]:8080"
  // becomes "[::1]:8080:0" and fails on its port.
  auto address = ParseWebAddress((bare_v6 ? "[" + text + "]" : text) + ":0");
  if (!address.ok()) return Status::Error("a host without a port, e.g. 127.0.0.1 or ::1");
  return address->host;
}

bool WebHostNeedsToken(const std::string& host) {
  return !(host == "127.0.0.1" || host == "::1" || host == "localhost");
}

Status CheckWebAccess(const WebAddress& address, const std::string& token) {
  if (!WebHostNeedsToken(address.host) || !token.empty()) return Status::Ok();
  return Status::Error(
      "a dashboard on an address other than 127.0.0.1 or ::1 needs web_token in "
      "station.ini's [STATION]");
}

int InstanceWebPort(const std::string& dir) {
  const size_t end = dir.find_last_not_of('/');
  const std::string trimmed = end == std::string::npos ? "" : dir.substr(0, end + 1);
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, keeping the whole name.
  const std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  uint32_t hash = 2166136261u;  // FNV-1a: the same on every build and machine
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  // Different names can share a port, as only 1000 values exist.
  return 8000 + static_cast<int>(hash % 1000);
}

}  // namespace station
