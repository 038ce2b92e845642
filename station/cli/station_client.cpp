/*
 * Sends one request to a dashboard and turns each failure, from no connection to a reply that is
 * not JSON, into an error that names the address.
 */
#include "station/cli/station_client.h"

#include <httplib.h>

namespace station {

using nlohmann::json;

StatusOr<json> AskStation(const std::string& url, const std::string& token,
                          const std::string& path, const std::optional<json>& body) {
  httplib::Client client(url.substr(0, url.find_last_not_of('/') + 1));
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  const auto res = body ? client.Post(path.c_str(), headers, body->dump(), "application/json")
                        : client.Get(path.c_str(), headers);
  if (!res) return Status::Error(url + " did not answer: " + httplib::to_string(res.error()));
  // Parsing without exceptions yields a discarded value for bad JSON, so an error status with a
  // plain-text body is still reported by its number.
  json answer = json::parse(res->body, nullptr, false);
  if (res->status != 200) {
    const bool said = answer.is_object() && answer.contains("error") && answer["error"].is_string();
    return Status::Error(url + path.substr(1) + " answered " + std::to_string(res->status) +
                         (said ? ": " + answer["error"].get<std::string>() : ""));
  }
  if (answer.is_discarded()) return Status::Error(url + path.substr(1) + " answered no JSON");
  return answer;
}

}  // namespace station
