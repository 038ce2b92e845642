// Asking the station that runs in a directory, through its dashboard: what
// `status` reads and `label` writes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "station/common/status.h"

namespace station {

// The answer of the dashboard at `url` to `path` as JSON: a GET, or with a
// `body` a POST of it as JSON. The token goes in the Authorization header.
// Fails with the reason (the dashboard's own "error" when it gives one).
StatusOr<nlohmann::json> AskStation(const std::string& url, const std::string& token,
                                    const std::string& path,
                                    const std::optional<nlohmann::json>& body = std::nullopt);

}  // namespace station
