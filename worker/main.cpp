// Hollowstave_2: one flashing run for the device named on the command line.
#include <cstdio>
#include <cstring>

#include "platform/env.h"
#include "worker/fastboot_device.h"
#include "worker/worker_state.h"

namespace {

constexpr const char* kUsage =
    "usage: STATION_DIR/Hollowstave_2 @INTERFACE_PATH,MODE,PACKAGE_COUNT,PORT\n"
    "\n"
    "Flashes the terminal at INTERFACE_PATH with the packages of STATION_DIR\n"
    "(the folder the program is started from, holding para.ini and unzip/) and\n"
    "reports to the station named by para.ini's caption. Started by the\n"
    "station (hollowstave run), one worker per terminal; see man Hollowstave_2.\n"
    "  MODE           1: also the boot-loader package unzip/0; 0: not\n"
    "  PACKAGE_COUNT  the numbered packages unzip/1 .. unzip/N to load\n"
    "  PORT           the station's port index, sent with every notification\n"
    "\n"
    "exit codes: 0 after a run or a command line it refuses (the result file\n"
    "and the notifications say how the run went), 2 no @ argument\n";

// Whether any argument is the station's "@" form; the worker's own start-up
// decides what it makes of one.
bool HasStationArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strchr(argv[i], '@') != nullptr) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A person at a shell, not a station: say how it is started.
  if (!HasStationArgument(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  worker::CHollowstave_2App app(platform::Env::Default(), worker::FastbootDevice());
  app.InitInstance();
  return 0;  // the exit code carries no meaning
}
