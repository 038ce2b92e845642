// The slots, the package lock, and a package change: staged beside the
// slots, checked, then moved into place in one rename or swap.
#include "station/packages/packages.h"

#include <memory>

#include "platform/env.h"
#include "station/common/station_files.h"
#include "station/packages/package_check.h"
#include "station/packages/package_zip.h"
#include "worker/package_listing.h"
#include "worker/worker_state.h"

namespace station {
namespace {

std::string LockPath(const std::string& station_dir) {
  return station_dir + "/" + kPackageLockName;
}
std::string UnzipDir(const std::string& station_dir) { return station_dir + "/" + kPackageFolder; }

// Says why a clean-up did not happen; the next change clears what it left
// (RemoveLeftovers), so it is traced rather than made the change's failure.
void Trace(FileSystem& fs, const Status& status) {
  if (!status.ok()) fs.OutputDebugString("hollowstave: " + status.message());
}

// Folders left by a change that was killed halfway; only ever removed under
// the exclusive lock, so no change in progress owns them.
void RemoveLeftovers(FileSystem& fs, const std::string& unzip_dir) {
  const StatusOr<std::vector<std::string>> names = fs.ListDirectory(unzip_dir);
  if (!names.ok()) return Trace(fs, names.status());
  for (const std::string& name : *names) {
    if (name.starts_with(".add-") || name.starts_with(".old-")) {
      Trace(fs, fs.RemoveAll(unzip_dir + "/" + name));
    }
  }
}

Status CheckStationDir(FileSystem& fs, const std::string& station_dir) {
  if (IsStationDirectory(fs, station_dir)) return Status::Ok();
  return Status::Error(station_dir + " is not a station directory (hollowstave init makes one)");
}

// The slot a package goes to: `wanted`, or the lowest free numbered one.
StatusOr<int> ChooseSlot(FileSystem& fs, const std::string& station_dir,
                         std::optional<int> wanted) {
  if (wanted) return *wanted;
  for (int slot = 1; slot <= kLastSlot; ++slot) {
    if (!IsInstalled(fs, station_dir, slot)) return slot;
  }
  return Status::Error("every numbered slot (1.." + std::to_string(kLastSlot) +
                       ") holds a package");
}

// Unpacks and checks the zip in a new folder beside the slots; its path.
// Nothing is left behind on failure.
StatusOr<std::string> Stage(FileSystem& fs, const std::string& unzip, const std::string& zip_path,
                            int slot, uint64_t max_bytes) {
  StatusOr<std::string> staging = fs.MakeTempDirectory(unzip, ".add-" + std::to_string(slot) + "-");
  if (!staging.ok()) return staging.status();
  Status status = UnpackPackageZip(fs, zip_path, *staging, max_bytes).Prefixed(zip_path + ": ");
  if (status.ok()) {
    const std::vector<std::string> problems = CheckPackageDescription(fs, *staging);
    std::string text = zip_path + ": the package description is not usable:";
    for (const std::string& p : problems) text += "\n  " + p;
    if (!problems.empty()) status = Status::Error(text);
  }
  // Private while it is filled; readable like every slot once in place.
  if (status.ok()) status = fs.SetMode(*staging, 0755);
  if (status.ok()) return staging;
  Trace(fs, fs.RemoveAll(*staging));
  return status;
}

// Replaces the package in `target` with `staging` when the file system
// cannot swap them: the old one moves aside, the new one in, and the old
// one comes back if that fails.
Status ReplaceInTwoSteps(FileSystem& fs, const std::string& unzip, const std::string& staging,
                         const std::string& target, int slot) {
  StatusOr<std::string> aside = fs.MakeTempDirectory(unzip, ".old-" + std::to_string(slot) + "-");
  Status moved = aside.ok() ? fs.Rename(target, *aside) : aside.status();
  if (!moved) {
    if (aside.ok()) Trace(fs, fs.RemoveAll(*aside));
    return moved.Prefixed("cannot move the old package of slot " + std::to_string(slot) +
                          " aside: ");
  }
  if (Status in = fs.Rename(staging, target); !in) {
    if (Status back = fs.Rename(*aside, target); !back) {
      // The slot is empty now; say where its package is before the next
      // change clears the folder it waits in.
      return Status::Error(in.message() + "; the old package of slot " + std::to_string(slot) +
                           " could not be put back (" + back.message() + "): move " + *aside +
                           " to " + target + " before the next package change");
    }
    return in;
  }
  Trace(fs, fs.RemoveAll(*aside));
  return Status::Ok();
}

// Moves the staged package into `target`, in one step where it can.
Status MoveIntoSlot(FileSystem& fs, const std::string& unzip, const std::string& staging,
                    const std::string& target, int slot) {
  if (fs.KindOf(target, Links::kNoFollow) == PathKind::kMissing) return fs.Rename(staging, target);
  if (fs.Exchange(staging, target).ok()) {
    Trace(fs, fs.RemoveAll(staging));  // it holds the old package now
    return Status::Ok();
  }
  return ReplaceInTwoSteps(fs, unzip, staging, target, slot);
}

}  // namespace

StatusOr<PackageLock> PackageLock::Take(FileSystem& fs, const std::string& station_dir,
                                        LockMode mode) {
  const std::string path = LockPath(station_dir);
  StatusOr<std::unique_ptr<FileLock>> lock = fs.TryLock(path, mode);
  if (!lock.ok()) return lock.status();
  if (*lock) return PackageLock(std::move(*lock));
  if (mode == LockMode::kShared) return Status::Error("a package change is in progress");
  return Status::Error("a worker is running (" + path +
                       " is held); packages change only while no worker runs");
}

Status CreatePackageLock(FileSystem& fs, const std::string& station_dir) {
  // Opening it is enough: a lock another holds says the file is there.
  const StatusOr<std::unique_ptr<FileLock>> lock =
      fs.TryLock(LockPath(station_dir), LockMode::kShared);
  return lock.ok() ? Status::Ok() : lock.status();
}

std::string SlotDirectory(const std::string& station_dir, int slot) {
  return UnzipDir(station_dir) + "/" + std::to_string(slot);
}

bool HasDescription(FileSystem& fs, const std::string& package_dir) {
  return fs.KindOf(package_dir + "/newconfig.ini", Links::kFollow) == PathKind::kFile;
}

bool IsInstalled(FileSystem& fs, const std::string& station_dir, int slot) {
  return HasDescription(fs, SlotDirectory(station_dir, slot));
}

std::vector<int> InstalledSlots(FileSystem& fs, const std::string& station_dir) {
  std::vector<int> slots;
  for (int slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (IsInstalled(fs, station_dir, slot)) slots.push_back(slot);
  }
  return slots;
}

PackageSet CountPackages(FileSystem& fs, const std::string& station_dir) {
  PackageSet set;
  set.mode = IsInstalled(fs, station_dir, kFirstSlot) ? 1 : 0;
  while (set.count < kLastSlot && IsInstalled(fs, station_dir, set.count + 1)) ++set.count;
  return set;
}

bool IsStationDirectory(FileSystem& fs, const std::string& station_dir) {
  return fs.KindOf(station_dir + "/" + kStationSettingsFile, Links::kNoFollow) == PathKind::kFile &&
         fs.KindOf(UnzipDir(station_dir), Links::kNoFollow) == PathKind::kDirectory;
}

StatusOr<AddResult> AddPackage(FileSystem& fs, const std::string& station_dir,
                               const std::string& zip_path, std::optional<int> slot,
                               uint64_t max_bytes) {
  if (Status st = CheckStationDir(fs, station_dir); !st) return st;
  if (fs.KindOf(zip_path, Links::kNoFollow) != PathKind::kFile) {
    return Status::Error(zip_path + " is not a file");
  }
  StatusOr<PackageLock> lock = PackageLock::Take(fs, station_dir, LockMode::kExclusive);
  if (!lock.ok()) return lock.status();
  const std::string unzip = UnzipDir(station_dir);
  RemoveLeftovers(fs, unzip);

  const StatusOr<int> chosen = ChooseSlot(fs, station_dir, slot);
  if (!chosen.ok()) return chosen.status();
  const StatusOr<std::string> staging = Stage(fs, unzip, zip_path, *chosen, max_bytes);
  if (!staging.ok()) return staging.status();
  AddResult result{*chosen, IsInstalled(fs, station_dir, *chosen)};
  const std::string target = SlotDirectory(station_dir, *chosen);
  if (Status moved = MoveIntoSlot(fs, unzip, *staging, target, *chosen); !moved) {
    Trace(fs, fs.RemoveAll(*staging));
    return moved.Prefixed("cannot install the package into slot " + std::to_string(*chosen) + ": ");
  }
  return result;
}

Status RemovePackage(FileSystem& fs, const std::string& station_dir, int slot) {
  if (Status st = CheckStationDir(fs, station_dir); !st) return st;
  StatusOr<PackageLock> lock = PackageLock::Take(fs, station_dir, LockMode::kExclusive);
  if (!lock.ok()) return lock.status();
  const std::string unzip = UnzipDir(station_dir);
  RemoveLeftovers(fs, unzip);
  if (!IsInstalled(fs, station_dir, slot)) {
    return Status::Error("slot " + std::to_string(slot) + " holds no package");
  }
  // Out of the slot's name first, so that a removal cut short never leaves a
  // half-deleted package where a worker would load it.
  const std::string target = SlotDirectory(station_dir, slot);
  StatusOr<std::string> aside = fs.MakeTempDirectory(unzip, ".old-" + std::to_string(slot) + "-");
  Status moved = aside.ok() ? fs.Rename(target, *aside) : aside.status();
  if (!moved) {
    if (aside.ok()) Trace(fs, fs.RemoveAll(*aside));
    return moved.Prefixed("cannot remove " + target + ": ");
  }
  Trace(fs, fs.RemoveAll(*aside));
  return Status::Ok();
}

std::string ListPackages(FileSystem& fs, const std::string& station_dir) {
  const std::vector<int> slots = InstalledSlots(fs, station_dir);
  if (slots.empty()) return "no packages installed\n";
  // A fresh environment, so that a description replaced under the same
  // name is read anew.
  auto env = platform::NewPosixEnv();
  auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env.get());
  for (int slot : slots) {
    dlg->LoadPackageDescription(slot, SlotDirectory(station_dir, slot) + "/newconfig.ini");
  }
  return worker::FormatPackageTable(dlg->Arr_Nlc);
}

}  // namespace station
