// The run after start-up: open the device, read its boot version and
// identity, derive the device keys, load the model list, run the plan and
// finish the run.
#include <string>

#include "worker/worker_state.h"

namespace worker {

void CHollowstave_2Dlg::RunSequence() {
  strEndPath = "open_failed";
  pUsb = device ? device->OpenUsb(strUsbPath) : nullptr;
  if (pUsb == nullptr) {
    DebugTrace("WinFB_OpenUsb error");
    return;
  }
  strEndPath = "device_lost";  // until the plan has run
  bOpenedKnown = device->DescribeOpened(pUsb, &strOpenedSerial, &strOpenedLocation);
  if (bOpenedKnown) {
    DebugTrace("opened terminal serial:" + PrintableText(strOpenedSerial) +
               (strOpenedLocation.empty() ? std::string() : " at " + strOpenedLocation));
  }

  szBootVer.fill('\0');
  if (device->DeviceReleased()) return;
  device->GetBootVersion(pUsb, szBootVer.data());
  szBootVer.back() = '\0';
  DebugTrace("pos ver info:" + PrintableText(szBootVer.data()));

  // The keys are made while the model list is still empty, so the model key
  // always comes from the dotted fields.
  nModelCount = 0;
  for (auto& model : szModel) model.fill('\0');
  if (HasHdMarker(szBootVer.data())) {
    Process().DeviceModelKey = ExtractModelKey(szBootVer.data());
    Process().DeviceSecondField = ExtractSecondField(szBootVer.data());
  }
  strIniPath = strBaseDir + "para.ini";
  LoadModelList(strIniPath);

  szVariousInfo.fill('\0');
  if (device->DeviceReleased()) return;
  device->GetVariousInfo(pUsb, szVariousInfo.data());
  szVariousInfo.back() = '\0';
  DebugTrace("szVariousInfo info:" + PrintableText(szVariousInfo.data()));
  strDevInfo = std::string(szVariousInfo.data()) + szBootVer.data();
  DebugTrace("before down");
  if (device->DeviceReleased()) return;

  const int result = RunDownloadPlan(std::string(strBaseDir), StationHandle(), nPort);
  if (result == 0) {
    strEndPath = "done";
  } else if (result == 1) {
    strEndPath = "bootloader_updated";
  } else if (Process().SkipRestart != 0) {
    strEndPath = "image_failed";
  } else if (strEndPath != "no_match") {
    strEndPath = "no_files";  // a boot-loader package without file records
  }
  FinishRun(result);
}

}  // namespace worker
