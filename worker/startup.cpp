// Process start, the worker dialog and the start-up of a run: command line,
// station settings, station window and package loading.
#include <cstdlib>
#include <string>

#include "platform/profile.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// The USB device interface class; a station's command line always names it.
constexpr const char* kUsbInterfaceGuid = "a5dcbf10-6530-11d2-901f-00c04fb951ed";

// Takes the next comma field off `rest`: the text before the first comma
// (which is removed with it), or empty (and nothing removed) when there is
// no comma left.
std::string TakeField(std::string& rest) {
  const size_t comma = rest.find(',');
  if (comma == std::string::npos) return std::string();
  std::string field = rest.substr(0, comma);
  rest.erase(0, comma + 1);
  return field;
}

}  // namespace

CHollowstave_2Dlg::CHollowstave_2Dlg(platform::Env* e, DeviceApi* d) : env(e), device(d) {}
CHollowstave_2Dlg::~CHollowstave_2Dlg() = default;

bool CHollowstave_2App::InitInstance() {
  // The dialog holds the whole package table; it lives on the heap.
  auto dlg = std::make_unique<CHollowstave_2Dlg>(env_, device_);
  dlg->OnInitDialog();
  return false;
}

void CHollowstave_2Dlg::OnInitDialog() {
  ArmResultFile();
  if (StartUp(env->CommandLine())) RunSequence();
  WriteResultFile();
  EndDialog(kIdCancel);
}

bool CHollowstave_2Dlg::StartUp(const std::string& line) {
  ProcessState& process = Process();
  process.env = env;
  process.nProcessId = env->ProcessId();
  DebugTrace(line);
  DebugTrace(line);

  if (line.find("vid") == std::string::npos ||
      line.find("pid") == std::string::npos ||
      line.find(kUsbInterfaceGuid) == std::string::npos) {
    return false;
  }
  const size_t at = line.find('@');
  if (line.empty() || at == std::string::npos) return false;

  // The program part loses its first character (the opening quote) and is
  // cut after its last separator.
  std::string program = line.substr(0, at);
  if (!program.empty()) program.erase(0, 1);
  const size_t sep = platform::LastSeparator(program);
  strBaseDir = sep == std::string::npos ? std::string() : program.substr(0, sep + 1);
  strLogRoot = strBaseDir;

  const std::string para = strBaseDir + "para.ini";
  strCaption = env->GetProfileString(para, "PARA", "caption", "", kProfileBuffer);
  nLogSwitch = env->GetProfileInt(para, "PARA", "QVRTLOG", -1);
  pStationWnd = env->FindStationWindow(strCaption);

  std::string rest = line.substr(at + 1);
  strUsbPath = TakeField(rest);
  const std::string mode = TakeField(rest);
  const std::string count = TakeField(rest);
  nMode = platform::ParseDecimal(mode);
  nPackCount = platform::ParseDecimal(count);
  nPort = platform::ParseDecimal(rest);

  // The table has slots 1..49 for numbered packages; a larger count is cut
  // so that nothing past the table is ever addressed.
  if (nPackCount > kMaxPackages - 1) {
    DebugTrace("package count " + std::to_string(nPackCount) +
               " exceeds the table; loading packages 1.." +
               std::to_string(kMaxPackages - 1));
    nPackCount = kMaxPackages - 1;
  }

  Arr_Nlc[0].bLoaded = 0;
  if (nMode == 1) {
    strIniPath = strBaseDir + "unzip\\0\\newconfig.ini";
    LoadPackageDescription(0, strIniPath);
  }
  for (int i = 1; i <= nPackCount; ++i) {
    strIniPath = strBaseDir + "unzip\\" + std::to_string(i) + "\\newconfig.ini";
    Arr_Nlc[i].bLoaded = 0;
    LoadPackageDescription(i, strIniPath);
  }
  const char* require = std::getenv(kRequireSignedVariable);
  bRequireSigned = require != nullptr && std::string(require) == "1";
  for (int i = 0; i <= nPackCount; ++i) {
    if (Arr_Nlc[static_cast<size_t>(i)].bLoaded) {
      arrManifest[static_cast<size_t>(i)] =
          ReadPackageManifest(strBaseDir + "unzip\\" + std::to_string(i) + "\\");
    }
  }
  return true;
}

}  // namespace worker
