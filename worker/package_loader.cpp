// The loaders of para.ini's model list and of a package's newconfig.ini.
#include <algorithm>
#include <cstring>
#include <string>

#include "worker/worker_state.h"

namespace worker {

// Fills the package table and the model list from ini files read through env. Both loaders limit
// the counts a file gives to the table sizes before they size or index anything, and a reload
// replaces the earlier content. The pack version goes through CutPackVersion, which drops the
// folder, then the text up to each of the first two underscores, then the last extension:
// "dir\word_word_V1.2.3.zip" gives "V1.2.3", and a name without a dot gives an empty text.
std::string CutPackVersion(std::string name) {
  if (const size_t sep = platform::LastSeparator(name); sep != std::string::npos) {
    name.erase(0, sep + 1);
  }
  for (int pass = 0; pass < 2; ++pass) {
    if (const size_t u = name.find('_'); u != std::string::npos) name.erase(0, u + 1);
  }
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

void CHollowstave_2Dlg::LoadPackageDescription(int nIndex, const std::string& path) {
  PackageDescription& slot = Arr_Nlc.at(static_cast<size_t>(nIndex));
  slot.bLoaded = 1;

  // Limited only from above: a missing count stays -1, which marks a slot without a description.
  // The max() below keeps a negative count from becoming a huge size.
  slot.nGroupCount = std::min(env->GetProfileInt(path, "GROUPCOUNT", "count", -1), kMaxGroups);
  slot.Arr_Group.clear();
  slot.Arr_Group.resize(static_cast<size_t>(std::max(slot.nGroupCount, 0)));
  for (int g = 0; g < slot.nGroupCount; ++g) {
    FileGroup& group = slot.Arr_Group[static_cast<size_t>(g)];
    const std::string section = "GROUP" + std::to_string(g);
    group.strVer = env->GetProfileString(path, section, "ver", "", kProfileBuffer);
    group.nFileCount = std::min(env->GetProfileInt(path, section, "count", 0), kMaxGroupFiles);
    group.nBoot = env->GetProfileInt(path, section, "boot", 0);
    group.strFile.assign(static_cast<size_t>(std::max(group.nFileCount, 0)), std::string());
    for (int f = 0; f < group.nFileCount; ++f) {
      group.strFile[static_cast<size_t>(f)] =
          env->GetProfileString(path, section, "FILE" + std::to_string(f), "", kProfileBuffer);
    }
  }

  slot.Arr_File.clear();
  const int records = std::min(env->GetProfileInt(path, "FILECOUNT", "count", 0), kMaxFileRecords);
  slot.Arr_File.reserve(static_cast<size_t>(std::max(records, 0)));
  // A record whose section is missing is still added, with the error texts as names, so positions
  // keep matching the file's numbers.
  for (int i = 0; i < records; ++i) {
    const std::string section = "FILE" + std::to_string(i);
    PackageFile file;
    file.strSector =
        env->GetProfileString(path, section, "sector", "error: no sector name!", kProfileBuffer);
    file.strFullName =
        env->GetProfileString(path, section, "fullname", "error: no filename!", kProfileBuffer);
    file.strVer = env->GetProfileString(path, section, "ver", "", kProfileBuffer);
    file.strIsUpdate = env->GetProfileString(path, section, "isupdate", "0", kProfileBuffer);
    // Comes after isupdate is read, so a record without a version counts as an update even when
    // the file says 0.
    if (file.strVer.empty()) file.strIsUpdate = "1";
    slot.Arr_File.push_back(std::move(file));
  }

  slot.strPackVersion =
      CutPackVersion(env->GetProfileString(path, "VERSION", "PACKNAME", "0", kProfileBuffer));
}

void CHollowstave_2Dlg::LoadModelList(const std::string& path) {
  const int count = env->GetProfileInt(path, "NewArdLogic", "count", -1);
  for (auto& model : szModel) model.fill('\0');
  // Kept as read: it may be -1 or larger than kMaxModels, so it must not be used unchecked as a
  // bound for szModel.
  nModelCount = count;
  // Entries beyond the table are ignored; names are cut to the entry size.
  for (int i = 1; i <= std::min(count, kMaxModels); ++i) {
    const std::string name =
        env->GetProfileString(path, "NewArdLogic", "model" + std::to_string(i), "", kProfileBuffer);
    auto& entry = szModel[static_cast<size_t>(i - 1)];
    const size_t n = std::min(name.size(), kModelSize - 1);
    std::memcpy(entry.data(), name.data(), n);
    entry[n] = '\0';
  }
}

}  // namespace worker
