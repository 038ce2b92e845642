/*
 * Builds the listing by walking the slots in order and appending to one string; a table with
 * nothing to show gives an empty text.
 */
#include "worker/package_listing.h"

namespace worker {

std::string FormatPackageTable(const std::array<PackageDescription, kMaxPackages>& table) {
  std::string out;
  for (int i = 0; i < kMaxPackages; ++i) {
    const PackageDescription& p = table[static_cast<size_t>(i)];
    // bLoaded alone is not enough: a load from a missing file also sets it, but leaves a group
    // count of -1 and no records.
    if (!p.bLoaded || (p.nGroupCount < 0 && p.Arr_File.empty())) continue;
    out += "package " + std::to_string(i) + ": version \"" + p.strPackVersion + "\", " +
           std::to_string(p.nGroupCount) + " groups, " + std::to_string(p.Arr_File.size()) +
           " files\n";
    for (const FileGroup& g : p.Arr_Group) {
      out += "  group \"" + g.strVer + "\" boot=" + std::to_string(g.nBoot) + ":";
      for (const std::string& f : g.strFile) out += " " + f;
      out += "\n";
    }
    for (const PackageFile& f : p.Arr_File) {
      out += "  file " + f.strFullName + " -> " + f.strSector + "\n";
    }
  }
  return out;
}

}  // namespace worker
