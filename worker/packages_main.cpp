// hs-packages: loads a station directory the way a worker's start-up does
// and prints the station settings and the package table.
#include <cstdio>
#include <string>

#include "platform/env.h"
#include "worker/package_listing.h"
#include "worker/worker_state.h"

// Builds a worker's command line from the arguments, has StartUp() take it in, then loads the
// model list and prints the settings and the package table. StartUp() comes first because the base
// folder used for para.ini is read from the dialog after it. The exit code is 0 for a listing or
// for help, 1 when start-up fails and 2, with the usage on stderr, when no directory is given.
int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: hs-packages STATION_DIR [MODE PACKAGE_COUNT]\n"
      "Prints what a worker started in STATION_DIR loads.\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string base = argv[1];
  if (base.back() != '/') base.push_back('/');
  const std::string mode = argc > 2 ? argv[2] : "1";
  const std::string count = argc > 3 ? argv[3] : "49";
  worker::CHollowstave_2Dlg dlg(platform::Env::Default());
  // Only the folder, mode and count vary between runs; the device path is fixed text.
  const std::string line = "\"" + base + "Hollowstave_2\" @\\\\?\\usb#vid_18d1&pid_4ee0#inspect#"
                           "{a5dcbf10-6530-11d2-901f-00c04fb951ed}," + mode + "," + count + ",0";
  if (!dlg.StartUp(line)) return 1;
  dlg.LoadModelList(dlg.strBaseDir + "para.ini");
  std::printf("station caption: \"%s\"\nrun log: %s\nmodels: %d\n", dlg.strCaption.c_str(),
              dlg.nLogSwitch == 0 ? "off" : "on", dlg.nModelCount);
  std::fputs(worker::FormatPackageTable(dlg.Arr_Nlc).c_str(), stdout);
  return 0;
}
