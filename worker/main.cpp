// Hollowstave_2: one flashing run for the device named on the command line.
#include "platform/env.h"
#include "worker/fastboot_device.h"
#include "worker/worker_state.h"

int main() {
  worker::CHollowstave_2App app(platform::Env::Default(), worker::FastbootDevice());
  app.InitInstance();
  return 0;  // the exit code carries no meaning
}
