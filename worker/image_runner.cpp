// Flashing the images of one image list, and the end of a run.
#include <string>
#include <string_view>
#include <vector>

#include "platform/station_messages.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// The runner's limits: a list and its items must fit them as a whole, or
// nothing of the list is flashed.
constexpr size_t kMaxListBytes = 4095;
constexpr size_t kMaxItems = 50;
constexpr size_t kMaxImagePath = 255;
constexpr size_t kMaxPartitionName = 31;
constexpr size_t kMaxErrorText = 127;

constexpr unsigned kAllDonePauseMs = 200;

struct ImageItem {
  std::string path;
  std::string partition;
};

// Items of "path*partition|" form. Text without a "*" is no item; a "*"
// without a closing "|" takes the rest of the list as the partition name.
std::vector<ImageItem> SplitImageList(const std::string& list) {
  std::vector<ImageItem> items;
  size_t start = 0;
  for (;;) {
    const size_t star = list.find('*', start);
    if (star == std::string::npos) break;
    const size_t bar = list.find('|', star + 1);
    const size_t end = bar == std::string::npos ? list.size() : bar;
    items.push_back({list.substr(start, star - start), list.substr(star + 1, end - star - 1)});
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return items;
}

// Why a list is refused, or empty when it fits the runner.
std::string CheckLimits(const std::string& list, const std::vector<ImageItem>& items) {
  if (list.size() > kMaxListBytes) {
    return "image list too long (" + std::to_string(list.size()) + " bytes)";
  }
  if (items.size() > kMaxItems) return "too many images (" + std::to_string(items.size()) + ")";
  for (const ImageItem& item : items) {
    if (item.path.size() > kMaxImagePath) {
      return "image path too long (" + std::to_string(item.path.size()) + " bytes)";
    }
    if (item.partition.size() > kMaxPartitionName) {
      return "partition name too long: " + item.partition.substr(0, 64);
    }
  }
  return std::string();
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// By substring, unlike group selection's whole names: the filter keeps slot
// variants such as "userdata_b" as well.
bool IsDataPartition(const std::string& partition) {
  for (const std::string_view name : kDataPartitions) {
    if (partition.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string CHollowstave_2Dlg::ListedName(const std::string& path) const {
  return path.compare(0, strListDir.size(), strListDir) == 0 ? path.substr(strListDir.size())
                                                               : path;
}

// The check of one image: against its package's manifest when the package
// is signed (an image the manifest does not list can match nothing).
ImageDigestCheck CHollowstave_2Dlg::DigestCheckFor(const std::string& path) const {
  const std::string name = ManifestName(ListedName(path));
  if (nListSlot < 0 || !arrManifest.at(static_cast<size_t>(nListSlot)).present) {
    return ImageDigestCheck(name, std::nullopt);
  }
  const auto& images = arrManifest[static_cast<size_t>(nListSlot)].images;
  const auto it = images.find(name);
  return ImageDigestCheck(name, it != images.end() ? it->second : station::signing::Sha256Digest{});
}

int CHollowstave_2Dlg::RunImageList(const std::string& list) {
  // A list with a NUL ends there, as the text it stands for does.
  const std::string text(list.c_str());
  const std::vector<ImageItem> items = SplitImageList(text);
  if (const std::string refusal = CheckLimits(text, items); !refusal.empty()) {
    return RefuseImageList(refusal);
  }

  const bool data_only = FiltersToDataPartitions(Process().PartitionFilterMode);
  for (const ImageItem& item : items) {
    if (Contains(item.partition, "aboot") && bDeviceNewer == 1) continue;
    if (data_only && !IsDataPartition(item.partition)) continue;

    PostPortStatus(0);
    PostPortStatus(platform::STATUS_IMAGE_STEP);
    ImageDigestCheck check = DigestCheckFor(item.path);
    const int result =
        device->FlashImage(pUsb, item.partition, item.path, StationHandle(), nPort, &check);
    if (result == 0) {
      if (check.sent()) {
        arrSent.push_back({nListSlot, ManifestName(ListedName(item.path)),
                           station::signing::HexDigest(*check.sent())});
      }
      PostPortStatus(0);
      PostPortStatus(platform::STATUS_IMAGE_STEP);
      continue;
    }
    pUsb = nullptr;
    PostPortStatus(0);
    std::string error = device->ErrorText();
    error = std::string(error.c_str()).substr(0, kMaxErrorText);
    if (!error.empty()) SendFailureText(error);
    return result;
  }
  return 0;
}

int CHollowstave_2Dlg::RefuseImageList(const std::string& why) {
  device->SetErrorText(why);
  pUsb = nullptr;
  PostPortStatus(0);
  SendFailureText(why);
  return -1;
}

void CHollowstave_2Dlg::FinishRun(int result) {
  if (result == 0) {
    PostPortStatus(platform::STATUS_ALL_DONE);
    env->Sleep(kAllDonePauseMs);
  }
  // Asked again before the close: a restart that lost the device has freed
  // the handle already.
  auto device_usable = [&] { return Process().SkipRestart == 0 && !device->DeviceReleased(); };
  if (result != 1 && device_usable()) device->Reboot(pUsb);
  if (device_usable()) device->CloseUsb(pUsb);
  EndDialog(kIdCancel);
}

}  // namespace worker
