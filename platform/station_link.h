// The Linux form of the station window: a station publishes a local socket
// named after its caption; a worker connects to it to post notifications.
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace platform {

// Connects to the station published under `caption` in the station folder
// `directory`; null when no station listens there (the null window).
std::unique_ptr<StationWindow> ConnectStation(const std::string& directory,
                                              const std::string& caption);

}  // namespace platform
