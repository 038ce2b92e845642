// The download plan: every loaded package flashed with the group that fits
// the device, the first package's boot-loader update, and the no-match case.
#include <string>

#include "worker/package_rules.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

std::string PackageDirectory(const std::string& base, int slot) {
  return base + "unzip\\" + std::to_string(slot) + "\\";
}

// The first PackageFile of `files` named `name`, or null.
const PackageFile* FindFile(const std::vector<PackageFile>& files, const std::string& name) {
  for (const PackageFile& file : files) {
    if (file.strFullName == name) return &file;
  }
  return nullptr;
}

// A name as a failure text shows it: printable, and short enough for the
// station's line.
std::string Shown(const std::string& name) { return PrintableText(name.substr(0, 64)); }

// Why the images `group` names cannot go into an image list of the package
// in `directory`, or empty when they can: every name of the group (a boot
// list takes the first one even without a file record) and the partition of
// every record they name must stand as one list item, and every image must
// lie inside the package folder.
std::string UnsafeNames(const std::vector<PackageFile>& files, const FileGroup& group,
                        const std::string& directory) {
  for (const std::string& name : group.strFile) {
    if (!IsListSafeText(name)) return "unsafe image name: " + Shown(name);
    if (const PackageFile* file = FindFile(files, name); file && !IsListSafeText(file->strSector)) {
      return "unsafe partition name: " + Shown(file->strSector);
    }
    if (!StaysInsideFolder(directory, name)) return "image name leaves the package: " + Shown(name);
  }
  return std::string();
}

}  // namespace

int CHollowstave_2Dlg::BuildGroupImageList(int slot, const FileGroup& group,
                                           const std::string& directory) {
  strGroupList.clear();
  const std::vector<PackageFile>& files = Arr_Nlc.at(static_cast<size_t>(slot)).Arr_File;
  if (files.empty()) return 1;
  for (const std::string& name : group.strFile) {
    if (const PackageFile* file = FindFile(files, name)) {
      strGroupList += directory + file->strFullName + "*" + file->strSector + "|";
    }
  }
  return 0;
}

int CHollowstave_2Dlg::BuildBootImageList(int slot, const std::string& directory,
                                          const std::string& name) {
  strBootList.clear();
  const std::vector<PackageFile>& files = Arr_Nlc.at(static_cast<size_t>(slot)).Arr_File;
  if (files.empty()) return 1;
  const PackageFile* file = FindFile(files, name);
  strBootList = directory + name + "*" + (file ? file->strSector : std::string()) + "|";
  return 0;
}

int CHollowstave_2Dlg::RunDownloadPlan(const std::string& base, platform::WindowHandle /*window*/,
                                       int /*port*/) {
  // The notifications go to pStationWnd and nPort, which are what the run
  // sequence passes here.
  const std::string first_dir = PackageDirectory(base, 0);
  bDeviceNewer = 0;
  std::string position = "PosInfo:" + PrintableText(szBootVer.data()) + "\n";
  PostPortStatus(0);
  const std::string saved_device_text = strDevInfo;

  auto log_line = [&](int slot, const FileGroup& group) {
    strDevInfo = saved_device_text + "->" + group.strVer + ":" +
                 Arr_Nlc[static_cast<size_t>(slot)].strPackVersion;
    AppendRunLog(strDevInfo);
    arrFlashed.push_back({slot, group.strVer, Arr_Nlc[static_cast<size_t>(slot)].strPackVersion});
  };
  auto no_match = [&] {
    WriteBootText(position);
    strEndPath = "no_match";
    PostNoMatch();
    return -1;
  };
  // A package that names an unsafe image is refused before anything of it
  // is flashed, and the run ends as after a failed image.
  auto run_list = [&](int slot, const FileGroup& group, const std::string& dir,
                      const std::string& list) {
    std::string refusal = UnsafeNames(Arr_Nlc[static_cast<size_t>(slot)].Arr_File, group, dir);
    if (refusal.empty()) refusal = ManifestRefusal(slot);
    nListSlot = slot;
    strListDir = dir;
    const int result = refusal.empty() ? RunImageList(list) : RefuseImageList(refusal);
    if (result != 0) Process().SkipRestart = 1;
    return result;
  };

  if (Arr_Nlc[0].bLoaded) {
    const GroupChoice choice = SelectGroup(Arr_Nlc[0], PackageVariant::kFirst, position);
    if (!choice.found()) return no_match();
    const FileGroup& group = Arr_Nlc[0].Arr_Group[static_cast<size_t>(choice.nGroup)];
    if (group.nBoot == 1 && choice.nUpdateNeeded == 1) {
      const std::string first = group.strFile.empty() ? std::string() : group.strFile[0];
      if (BuildBootImageList(0, first_dir, first) == 1) return -1;
      if (run_list(0, group, first_dir, strBootList) != 0) return -1;
      log_line(0, group);
      if (pUsb != nullptr) device->SendCommand("reboot-bootloader", pUsb);
      return 1;
    }
    // A group marked with another boot value that the device needs is not
    // flashed at all.
    if (!(group.nBoot != 0 && choice.nUpdateNeeded == 1)) {
      BuildGroupImageList(0, group, first_dir);
      if (run_list(0, group, first_dir, strGroupList) != 0) return -1;
      log_line(0, group);
    }
  }

  bDeviceNewer = 0;
  for (int k = 1; k <= nPackCount && k < kMaxPackages; ++k) {
    const std::string dir = PackageDirectory(base, k);
    Process().PartitionFilterMode = kNoPartitionFilter;
    PackageDescription& package = Arr_Nlc[static_cast<size_t>(k)];
    if (!package.bLoaded) continue;
    const GroupChoice choice = SelectGroup(package, PackageVariant::kNumbered, position);
    if (!choice.found()) return no_match();
    const FileGroup& group = package.Arr_Group[static_cast<size_t>(choice.nGroup)];
    BuildGroupImageList(k, group, dir);
    if (run_list(k, group, dir, strGroupList) != 0) return -1;
    log_line(k, group);
  }
  return 0;
}

}  // namespace worker
