// The worker's device calls carried out by the fastboot client.
#pragma once

#include "worker/device_api.h"

namespace worker {

// The process's fastboot client as a DeviceApi. Never null.
DeviceApi* FastbootDevice();

}  // namespace worker
