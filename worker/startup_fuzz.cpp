// Fuzzes start-up with a hostile command line: the launch fields, the base
// directory taken from the program part and the package count, against a
// station directory held in memory so that no path the input names is
// ever opened.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/testing/memory_env.h"
#include "worker/worker_state.h"

namespace {

// Serves para.ini and every newconfig.ini from one small text each, at
// whatever path the command line makes; finds no station.
class InMemoryStationEnv : public platform::testing::MemoryEnv {
 public:
  InMemoryStationEnv() {
    SetFile("para.ini", "[PARA]\r\ncaption=Fuzz\r\nQVRTLOG=1\r\n");
    SetFile("newconfig.ini",
            "[GROUPCOUNT]\r\ncount=1\r\n[GROUP0]\r\nver=M50*V2\r\ncount=1\r\nFILE0=a.img\r\n"
            "[FILECOUNT]\r\ncount=1\r\n[FILE0]\r\nsector=boot\r\nfullname=a.img\r\nver=1\r\n"
            "[VERSION]\r\nPACKNAME=D:\\fw\\FW_M50_V1.zip\r\n");
  }
  std::unique_ptr<platform::StationWindow> FindStationWindow(const std::string&) override {
    return nullptr;
  }
  void OutputDebugString(const std::string&) override {}
  int ProcessId() override { return 4242; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  InMemoryStationEnv env;
  worker::Process().Reset(&env);
  auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(&env);
  const bool accepted = dlg->StartUp(line);
  if (accepted) {
    // Whatever the line says, only the table's slots are ever loaded.
    if (dlg->nPackCount > worker::kMaxPackages - 1) __builtin_trap();
    for (int i = std::max(dlg->nPackCount, 0) + 1; i < worker::kMaxPackages; ++i) {
      if (dlg->Arr_Nlc[static_cast<size_t>(i)].bLoaded) __builtin_trap();
    }
    if (!dlg->strBaseDir.empty() && dlg->strBaseDir.back() != '\\' &&
        dlg->strBaseDir.back() != '/') {
      __builtin_trap();
    }
  } else if (env.lookups != 0) {
    __builtin_trap();  // a refused line reads nothing
  }
  worker::Process().Reset(nullptr);
  return 0;
}
