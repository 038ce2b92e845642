// The slots, the package lock, and a package change: staged beside the
// slots and checked without the lock, then moved into place under it in one
// rename or swap.
#include "station/packages/packages.h"

#include <functional>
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
// the exclusive lock. A staging folder that its change still fills is
// locked by it (Staging) and stays.
void RemoveLeftovers(FileSystem& fs, const std::string& unzip_dir) {
  const StatusOr<std::vector<std::string>> names = fs.ListDirectory(unzip_dir);
  if (!names.ok()) return Trace(fs, names.status());
  for (const std::string& name : *names) {
    const std::string path = unzip_dir + "/" + name;
    if (name.starts_with(".add-")) {
      const StatusOr<std::unique_ptr<FileLock>> free = fs.TryLockFolder(path, LockMode::kExclusive);
      if (free.ok() && !*free) continue;
    } else if (!name.starts_with(".old-")) {
      continue;
    }
    Trace(fs, fs.RemoveAll(path));
  }
}

Status CheckStationDir(FileSystem& fs, const std::string& station_dir) {
  if (IsStationDirectory(fs, station_dir)) return Status::Ok();
  return Status::Error(station_dir + " is not a station directory (hollowstave init makes one)");
}

// The slot a package goes to: the one asked for, or the lowest free
// numbered one. A numbered slot above an empty one only when forced, as
// workers would not load it.
StatusOr<int> ChooseSlot(FileSystem& fs, const std::string& station_dir,
                         const AddOptions& options) {
  const int empty = CountPackages(fs, station_dir).count + 1;
  if (!options.slot) {
    if (empty <= kLastSlot) return empty;
    return Status::Error("every numbered slot (1.." + std::to_string(kLastSlot) +
                         ") holds a package");
  }
  const int slot = *options.slot;
  if (slot <= empty || options.force) return slot;
  return Status::Error("slot " + std::to_string(empty) +
                       " is empty: workers load the numbered slots from 1 up to the first empty "
                       "one, so they would not load slot " +
                       std::to_string(slot) + " (add into slot " + std::to_string(empty) +
                       " first, or add with --force)");
}

// A folder a package is unpacked into beside the slots, locked for as long
// as the change that fills it lives, so that no other change takes it for
// a leftover.
struct Staging {
  std::string path;
  std::unique_ptr<FileLock> lock;
};

// Made and locked while the package lock is held shared: a change clearing
// leftovers (under the exclusive lock) never meets the folder before its
// lock.
StatusOr<Staging> StartStaging(FileSystem& fs, const std::string& station_dir) {
  const StatusOr<PackageLock> shared = PackageLock::Take(fs, station_dir, LockMode::kShared);
  if (!shared.ok()) return shared.status();
  const StatusOr<std::string> path = fs.MakeTempDirectory(UnzipDir(station_dir), ".add-");
  if (!path.ok()) return path.status();
  StatusOr<std::unique_ptr<FileLock>> lock = fs.TryLockFolder(*path, LockMode::kExclusive);
  if (lock.ok() && *lock) return Staging{*path, std::move(*lock)};
  Trace(fs, fs.RemoveAll(*path));
  return lock.ok() ? Status::Error("cannot lock " + *path + ": another holds it") : lock.status();
}

Status CheckDescription(FileSystem& fs, const std::string& zip_path, const std::string& dir) {
  const std::vector<std::string> problems = CheckPackageDescription(fs, dir);
  if (problems.empty()) return Status::Ok();
  std::string text = zip_path + ": the package description is not usable:";
  for (const std::string& p : problems) text += "\n  " + p;
  return Status::Error(text);
}

// Unpacks, checks and flushes the zip in a staging folder, without the
// package lock. Nothing is left behind on failure.
StatusOr<Staging> Stage(FileSystem& fs, const std::string& station_dir, const std::string& zip_path,
                        const AddOptions& options, UnpackObserver* observer) {
  StatusOr<Staging> staging = StartStaging(fs, station_dir);
  if (!staging.ok()) return staging.status();
  Status status = UnpackPackageZip(fs, zip_path, staging->path, options.max_bytes, observer,
                                   options.after_entry)
                      .Prefixed(zip_path + ": ");
  if (status.ok()) status = CheckDescription(fs, zip_path, staging->path);
  // Private while it is filled; readable like every slot once in place.
  if (status.ok()) status = fs.SetMode(staging->path, 0755);
  // One flush for every file of the package, before any slot holds it.
  if (status.ok()) status = fs.SyncFileSystem(staging->path);
  if (status.ok()) return staging;
  Trace(fs, fs.RemoveAll(staging->path));
  return status;
}

// Moves the package in `target` into a new folder beside the slots; that
// folder's path.
StatusOr<std::string> MoveAside(FileSystem& fs, const std::string& unzip, const std::string& target,
                                int slot) {
  StatusOr<std::string> aside = fs.MakeTempDirectory(unzip, ".old-" + std::to_string(slot) + "-");
  if (!aside.ok()) return aside.status();
  if (Status moved = fs.Rename(target, *aside); !moved) {
    Trace(fs, fs.RemoveAll(*aside));
    return moved;
  }
  return aside;
}

// Replaces the package in `target` with `staging` when the file system
// cannot swap them: the old one moves aside, the new one in, and the old
// one comes back if that fails. Where the old one waits for deletion.
StatusOr<std::string> ReplaceInTwoSteps(FileSystem& fs, const std::string& unzip,
                                        const std::string& staging, const std::string& target,
                                        int slot) {
  const StatusOr<std::string> aside = MoveAside(fs, unzip, target, slot);
  if (!aside.ok()) {
    return aside.status().Prefixed("cannot move the old package of slot " + std::to_string(slot) +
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
  return aside;
}

// Moves the staged package into `target`, in one step where it can. What
// is left to delete once the lock is let go: the package it replaced ("" for
// none). On failure `staging` still holds the new package.
StatusOr<std::string> MoveIntoSlot(FileSystem& fs, const std::string& unzip,
                                   const std::string& staging, const std::string& target,
                                   int slot) {
  if (fs.KindOf(target, Links::kNoFollow) == PathKind::kMissing) {
    if (Status in = fs.Rename(staging, target); !in) return in;
    return std::string();
  }
  if (fs.Exchange(staging, target).ok()) return staging;  // it holds the old package now
  return ReplaceInTwoSteps(fs, unzip, staging, target, slot);
}

// The staged package into its slot, under the exclusive lock; the slot is
// chosen again there, as the slots may have changed while it was unpacked.
// What is left to delete goes to `*to_delete`.
StatusOr<AddResult> Install(FileSystem& fs, const std::string& station_dir,
                            const std::string& staging, const AddOptions& options,
                            std::string* to_delete) {
  const StatusOr<PackageLock> lock = PackageLock::Take(fs, station_dir, LockMode::kExclusive);
  if (!lock.ok()) return lock.status();
  const std::string unzip = UnzipDir(station_dir);
  RemoveLeftovers(fs, unzip);
  const StatusOr<int> chosen = ChooseSlot(fs, station_dir, options);
  if (!chosen.ok()) return chosen.status();
  AddResult result;
  result.slot = *chosen;
  result.replaced = IsInstalled(fs, station_dir, *chosen);
  StatusOr<std::string> moved =
      MoveIntoSlot(fs, unzip, staging, SlotDirectory(station_dir, *chosen), *chosen);
  if (!moved.ok()) {
    return moved.status().Prefixed("cannot install the package into slot " +
                                   std::to_string(*chosen) + ": ");
  }
  *to_delete = *moved;
  return result;
}

// Moves the package of `slot` out of the slot's name under the exclusive
// lock, so that a removal cut short never leaves a half-deleted package
// where a worker would load it; where it went.
StatusOr<std::string> MoveOutOfSlot(FileSystem& fs, const std::string& station_dir, int slot) {
  const StatusOr<PackageLock> lock = PackageLock::Take(fs, station_dir, LockMode::kExclusive);
  if (!lock.ok()) return lock.status();
  const std::string unzip = UnzipDir(station_dir);
  RemoveLeftovers(fs, unzip);
  if (!IsInstalled(fs, station_dir, slot)) {
    return Status::Error("slot " + std::to_string(slot) + " holds no package");
  }
  const std::string target = SlotDirectory(station_dir, slot);
  const StatusOr<std::string> aside = MoveAside(fs, unzip, target, slot);
  if (!aside.ok()) return aside.status().Prefixed("cannot remove " + target + ": ");
  return aside;
}

// What AddResult says of the package's signature.
InstalledSignature SignatureOf(const PackageSignatureCheck& check) {
  const auto& verified = check.verified();
  if (!verified) return {};
  return {InstalledSignature::kTrusted, signing::KeyIdText(verified->signer.key.id),
          verified->signer.name, verified->signature.trusted_comment, ""};
}

// A move into a slot undone: the slot's earlier package (or none) back,
// the new one in its staging folder again. `moved` is what MoveIntoSlot
// left to delete.
Status UndoMove(FileSystem& fs, const std::string& staging, const std::string& target,
                const std::string& moved) {
  if (moved.empty()) return fs.Rename(target, staging);
  if (moved == staging) return fs.Exchange(staging, target);
  if (Status back = fs.Rename(target, staging); !back) return back;
  return fs.Rename(moved, target);
}

}  // namespace

StatusOr<std::vector<AddResult>> ChangePackages(FileSystem& fs, const std::string& station_dir,
                                                const std::vector<SlotChange>& changes,
                                                uint64_t max_bytes) {
  if (Status st = CheckStationDir(fs, station_dir); !st) return st;
  if (const auto probe = PackageLock::Take(fs, station_dir, LockMode::kExclusive); !probe.ok()) {
    return probe.status();
  }
  const StatusOr<signing::TrustPolicy> policy = LoadTrustPolicy(fs, station_dir);
  if (!policy.ok()) return policy.status();
  struct Staged {
    int slot;
    Staging staging;
    InstalledSignature signature;
  };
  std::vector<Staged> staged;
  const auto clear_staged = [&] {
    for (Staged& s : staged) Trace(fs, fs.RemoveAll(s.staging.path));
  };
  AddOptions options;
  options.max_bytes = max_bytes;
  for (const SlotChange& change : changes) {
    if (!change.zip_path) continue;
    if (fs.KindOf(*change.zip_path, Links::kNoFollow) != PathKind::kFile) {
      clear_staged();
      return Status::Error(*change.zip_path + " is not a file");
    }
    PackageSignatureCheck check(*policy);
    StatusOr<Staging> staging = Stage(fs, station_dir, *change.zip_path, options, &check);
    if (!staging.ok()) {
      clear_staged();
      return staging.status();
    }
    staged.push_back({change.slot, std::move(*staging), SignatureOf(check)});
  }
  std::vector<std::string> to_delete;
  std::vector<AddResult> results;
  Status moved_all = Status::Ok();
  {
    const StatusOr<PackageLock> lock = PackageLock::Take(fs, station_dir, LockMode::kExclusive);
    if (!lock.ok()) {
      clear_staged();
      return lock.status();
    }
    const std::string unzip = UnzipDir(station_dir);
    RemoveLeftovers(fs, unzip);
    // Undo steps of the moves made, latest last.
    std::vector<std::function<Status()>> undo;
    for (Staged& s : staged) {
      const std::string target = SlotDirectory(station_dir, s.slot);
      const bool replaced = IsInstalled(fs, station_dir, s.slot);
      StatusOr<std::string> moved = MoveIntoSlot(fs, unzip, s.staging.path, target, s.slot);
      if (!moved.ok()) {
        moved_all = moved.status().Prefixed("cannot install the package into slot " +
                                            std::to_string(s.slot) + ": ");
        break;
      }
      undo.push_back([&fs, path = s.staging.path, target, m = *moved] {
        return UndoMove(fs, path, target, m);
      });
      to_delete.push_back(*moved);
      results.push_back({s.slot, replaced, s.signature});
    }
    for (const SlotChange& change : changes) {
      const bool to_empty = !change.zip_path && IsInstalled(fs, station_dir, change.slot);
      if (!to_empty || !moved_all.ok()) continue;
      const std::string target = SlotDirectory(station_dir, change.slot);
      const StatusOr<std::string> aside = MoveAside(fs, unzip, target, change.slot);
      if (!aside.ok()) {
        moved_all = aside.status().Prefixed("cannot remove " + target + ": ");
        break;
      }
      undo.push_back([&fs, target, a = *aside] { return fs.Rename(a, target); });
      to_delete.push_back(*aside);
    }
    if (!moved_all.ok()) {
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        if (Status back = (*it)(); !back) {
          moved_all = Status::Error(moved_all.message() + "; putting the slots back failed too (" +
                                    back.message() + ")");
          break;
        }
      }
      to_delete.clear();
      results.clear();
    }
  }
  // After the lock is let go: the replaced packages, or the new ones that
  // did not go in.
  for (const std::string& path : to_delete) {
    if (!path.empty()) Trace(fs, fs.RemoveAll(path));
  }
  if (!moved_all.ok()) {
    clear_staged();
    return moved_all;
  }
  return results;
}

StatusOr<CheckedPackage> CheckPackageZip(FileSystem& fs, const std::string& zip_path,
                                         const signing::TrustPolicy& policy,
                                         const std::string& scratch_parent, uint64_t max_bytes) {
  if (fs.KindOf(zip_path, Links::kNoFollow) != PathKind::kFile) {
    return Status::Error(zip_path + " is not a file");
  }
  const StatusOr<std::string> scratch = fs.MakeTempDirectory(scratch_parent, ".check-");
  if (!scratch.ok()) return scratch.status();
  PackageSignatureCheck check(policy);
  Status status =
      UnpackPackageZip(fs, zip_path, *scratch, max_bytes, &check).Prefixed(zip_path + ": ");
  if (status.ok()) status = CheckDescription(fs, zip_path, *scratch);
  CheckedPackage checked{SignatureOf(check), ""};
  if (status.ok() && check.verified()) {
    const StatusOr<std::string> manifest = fs.ReadFile(*scratch + "/" + signing::kManifestName);
    if (manifest.ok()) {
      checked.manifest_sha256 = signing::HexDigest(signing::Sha256Of(*manifest));
    } else {
      status = manifest.status();
    }
  }
  Trace(fs, fs.RemoveAll(*scratch));
  if (!status.ok()) return status;
  return checked;
}

StatusOr<PackageLock> PackageLock::Take(FileSystem& fs, const std::string& station_dir,
                                        LockMode mode) {
  const std::string path = LockPath(station_dir);
  StatusOr<std::unique_ptr<FileLock>> lock = fs.TryLock(path, mode);
  if (!lock.ok()) return lock.status();
  if (*lock) return PackageLock(std::move(*lock));
  if (mode == LockMode::kShared) return Status::Error("a package change is in progress");
  return Status::Error(std::string(kWorkerRunning) + " (" + path +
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

StartTrust JudgeStartTrust(FileSystem& fs, const std::string& station_dir, const PackageSet& set) {
  StartTrust trust;
  const StatusOr<signing::TrustPolicy> policy = LoadTrustPolicy(fs, station_dir);
  if (!policy.ok()) {
    trust.refusal = policy.status().message();
    return trust;
  }
  trust.require_signed = policy->require_signed();
  for (int slot = set.mode == 1 ? 0 : 1; slot <= set.count; ++slot) {
    const InstalledSignature signature =
        ReadInstalledSignature(fs, SlotDirectory(station_dir, slot), *policy);
    const bool refused = signature.state == InstalledSignature::kRefused ||
                         (signature.state == InstalledSignature::kUnsigned && trust.require_signed);
    if (refused) {
      trust.refusal = "package " + std::to_string(slot) + ": " + DescribeSignature(signature) +
                      (signature.state == InstalledSignature::kUnsigned
                           ? ", and this station takes signed packages only"
                           : "");
      return trust;
    }
  }
  return trust;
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
                               const std::string& zip_path, const AddOptions& options) {
  if (Status st = CheckStationDir(fs, station_dir); !st) return st;
  if (fs.KindOf(zip_path, Links::kNoFollow) != PathKind::kFile) {
    return Status::Error(zip_path + " is not a file");
  }
  // A slot refused now, or a worker running now, is refused before minutes
  // of unpacking; both are judged again when the package moves in.
  if (const StatusOr<int> slot = ChooseSlot(fs, station_dir, options); !slot.ok()) {
    return slot.status();
  }
  if (const auto probe = PackageLock::Take(fs, station_dir, LockMode::kExclusive); !probe.ok()) {
    return probe.status();
  }
  const StatusOr<signing::TrustPolicy> policy = LoadTrustPolicy(fs, station_dir);
  if (!policy.ok()) return policy.status();
  PackageSignatureCheck signature_check(*policy);
  const StatusOr<Staging> staging = Stage(fs, station_dir, zip_path, options, &signature_check);
  if (!staging.ok()) return staging.status();
  std::string to_delete;
  StatusOr<AddResult> result = Install(fs, station_dir, staging->path, options, &to_delete);
  if (result.ok()) {
    result->signature = SignatureOf(signature_check);
  } else {
    to_delete = staging->path;
  }
  if (!to_delete.empty()) Trace(fs, fs.RemoveAll(to_delete));
  return result;
}

Status RemovePackage(FileSystem& fs, const std::string& station_dir, int slot) {
  if (Status st = CheckStationDir(fs, station_dir); !st) return st;
  const StatusOr<std::string> aside = MoveOutOfSlot(fs, station_dir, slot);
  if (!aside.ok()) return aside.status();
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
