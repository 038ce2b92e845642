// Station link over local sockets. Until stations can publish themselves,
// no station is ever found and every notification is lost, as it is for a
// caption that no window carries.
#include "platform/station_link.h"

namespace platform {

std::unique_ptr<StationWindow> ConnectStation(const std::string& /*caption*/) {
  return nullptr;
}

}  // namespace platform
