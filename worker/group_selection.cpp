// Group selection: finds the group of a package that fits the connected
// device, either by the device keys (configuration packages) or by the
// hardware prefix of the version texts, and compares the version parts.
#include <algorithm>
#include <string>
#include <string_view>

#include "worker/worker_state.h"

namespace worker {
namespace {

// The word in the version text of groups meant for any device of the vendor.
constexpr std::string_view kVendorWord = "QUENTAR";
constexpr std::string_view kVersionSuffix = "_T";

// A package whose first file goes to a data partition (by its whole name,
// unlike the image runner's filter) configures a device; one without any
// file entry configures nothing.
bool IsConfigurationPackage(const PackageDescription& package) {
  if (package.Arr_File.empty()) return false;
  const std::string& sector = package.Arr_File.front().strSector;
  return std::find(kDataPartitions.begin(), kDataPartitions.end(), sector) !=
         kDataPartitions.end();
}

// The hardware name: the text before the first "*", or the whole text when
// there is none or it leads.
std::string_view Prefix(std::string_view text) {
  const size_t star = text.find('*');
  return star != std::string_view::npos && star > 0 ? text.substr(0, star) : text;
}

// The compared part: after the first "*" (the first package keeps a leading
// "*"), cut before a "_T" suffix that does not lead.
std::string_view VersionPart(std::string_view text, PackageVariant variant) {
  const size_t star = text.find('*');
  const size_t min_star = variant == PackageVariant::kFirst ? 1 : 0;
  if (star != std::string_view::npos && star >= min_star) text.remove_prefix(star + 1);
  const size_t suffix = text.find(kVersionSuffix);
  if (suffix != std::string_view::npos && suffix > 0) text = text.substr(0, suffix);
  return text;
}

// The text as a C string would see it: up to its first NUL.
std::string_view AsCString(std::string_view text) {
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

}  // namespace

GroupChoice CHollowstave_2Dlg::SelectGroup(PackageDescription& package, PackageVariant variant,
                                           std::string& position_text) {
  ProcessState& process = Process();
  const int count =
      std::clamp(package.nGroupCount, 0, static_cast<int>(package.Arr_Group.size()));
  auto version_of = [&](int g) -> const std::string& {
    return package.Arr_Group[static_cast<size_t>(g)].strVer;
  };

  const bool keyed = !process.DeviceModelKey.empty() && IsConfigurationPackage(package);
  int start = 0;
  if (keyed) {
    start = count;
    for (int g = 0; g < count; ++g) {
      if (HasHdMarker(version_of(g)) &&
          ExtractModelKey(version_of(g)) == process.DeviceModelKey) {
        start = g;
        // The first package keeps the filter it runs under.
        if (variant == PackageVariant::kNumbered) process.PartitionFilterMode = kFilterModelKey;
        break;
      }
    }
    if (start == count) {
      for (int g = 0; g < count; ++g) {
        if (ExtractSecondField(version_of(g)) == process.DeviceSecondField) {
          start = g;
          process.PartitionFilterMode = kFilterSecondField;
          break;
        }
      }
    }
    if (start == count) {
      for (int g = 0; g < count; ++g) {
        if (version_of(g).find(kVendorWord) != std::string::npos) {
          start = g;
          process.PartitionFilterMode = kFilterVendorWord;
          break;
        }
      }
    }
  }

  position_text += "CfgInfo:\n";
  for (int g = 0; g < start; ++g) position_text += PrintableText(version_of(g)) + "\n";

  const std::string_view boot_ver = AsCString(std::string_view(szBootVer.data(), szBootVer.size()));
  GroupChoice choice;
  for (int g = start; g < count; ++g) {
    position_text += PrintableText(version_of(g)) + "\n";
    if (keyed || Prefix(AsCString(version_of(g))) == Prefix(boot_ver)) {
      choice.nGroup = g;
      break;
    }
  }
  if (!choice.found()) return choice;

  const std::string_view group_part = VersionPart(AsCString(version_of(choice.nGroup)), variant);
  const std::string_view device_part = VersionPart(boot_ver, variant);
  if (variant == PackageVariant::kFirst) env->OutputDebugString(std::string(group_part));

  // Byte-wise as unsigned values, a prefix being the smaller: "V10" < "V9".
  const int order = device_part.compare(group_part);
  if (variant == PackageVariant::kFirst) {
    bDeviceNewer = order > 0 ? 1 : 0;
    choice.nUpdateNeeded = order < 0 ? 1 : 0;
  } else if (order > 0) {
    bDeviceNewer = 1;
  }
  return choice;
}

}  // namespace worker
