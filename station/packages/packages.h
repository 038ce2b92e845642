// packages/: the firmware packages of a station directory and the
// directory's layout. It owns the package slots (unzip/0 for the first
// package, unzip/1..49 for the numbered ones) with the one rule for which of
// them a worker loads, the package lock, installing and removing a package
// (here), unpacking a zip (package_zip.h), checking a description the way a
// worker reads it (package_check.h), checking a signed package as it
// unpacks (package_signature.h), signing a package zip (package_sign.h) and
// laying out a new station directory (station_dir.h). All file work of a
// station directory goes through common/file_system.h. It may include
// common/, signing/, the platform seam and the worker's package code; never
// run/, view/, web/, doctor/ or cli/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/status.h"
#include "station/packages/package_signature.h"

namespace station {

// The slots: 0 is the first package, 1..kLastSlot the numbered ones.
inline constexpr int kFirstSlot = 0;
inline constexpr int kLastSlot = 49;

// The most a package may unpack to unless the caller sets another bound:
// room for a full set of terminal images, far below what fills a disk by
// surprise.
inline constexpr uint64_t kDefaultMaxUnpackedBytes = uint64_t{16} << 30;

// How a package change refused because a worker runs begins: it is tried
// again once the workers have ended.
inline constexpr const char* kWorkerRunning = "a worker is running";

// The station directory's package lock, DIR/packages.lock: a running
// station holds it shared (LockMode::kShared) for each worker's lifetime, a
// package change holds it exclusively (kExclusive) while it changes the
// slots. Released on destruction.
class PackageLock {
 public:
  // Takes the lock without waiting, creating the file when missing. Fails
  // when another holder excludes `mode` ("a worker is running ..." for a
  // change, "a package change is in progress" for a worker) or the file
  // cannot be opened.
  static StatusOr<PackageLock> Take(FileSystem& fs, const std::string& station_dir, LockMode mode);

  PackageLock(PackageLock&&) = default;
  PackageLock& operator=(PackageLock&&) = default;

  // The locked descriptor a worker inherits: a worker that outlives its
  // station keeps its packages from being changed under it.
  int descriptor() const { return lock_->descriptor(); }

 private:
  explicit PackageLock(std::unique_ptr<FileLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<FileLock> lock_;
};

// Creates DIR/packages.lock when missing; one a station holds stays as it is.
Status CreatePackageLock(FileSystem& fs, const std::string& station_dir);

// DIR/unzip/N.
std::string SlotDirectory(const std::string& station_dir, int slot);

// True when `package_dir` holds a description a worker opens: newconfig.ini
// is a file (a link to one counts, as the worker follows it).
bool HasDescription(FileSystem& fs, const std::string& package_dir);

// The slot rule, for everything that asks which slots hold a package: a
// slot is installed when its folder HasDescription. A folder without one
// (an emptied or hand-made slot) is free.
bool IsInstalled(FileSystem& fs, const std::string& station_dir, int slot);

// The installed slots of `station_dir`, in order.
std::vector<int> InstalledSlots(FileSystem& fs, const std::string& station_dir);

// What a worker started now is told to load: mode 1 when slot 0 is
// installed; the count of numbered slots installed from 1 upward, up to the
// first one that is not (the worker loads 1..count without a gap).
struct PackageSet {
  int mode = 0;
  int count = 0;
  // No package a worker would load: it could only ask the terminal for its
  // version and restart it.
  bool empty() const { return mode == 0 && count == 0; }
};
PackageSet CountPackages(FileSystem& fs, const std::string& station_dir);

// Whether a worker may start on the packages of `set` under station.ini
// as it reads now: a package whose signature today's rules refuse (a key
// revoked or no longer trusted since it was added, a manifest changed) or
// an unsigned one while signatures are required holds every start, and so
// does a station.ini whose trust settings cannot be used.
struct StartTrust {
  std::string refusal;  // why no worker starts; empty when one may
  bool require_signed = false;
};
StartTrust JudgeStartTrust(FileSystem& fs, const std::string& station_dir, const PackageSet& set);

// True when `station_dir` is laid out as a station (para.ini and unzip/).
bool IsStationDirectory(FileSystem& fs, const std::string& station_dir);

struct AddOptions {
  // kFirstSlot..kLastSlot; none: the lowest free numbered slot.
  std::optional<int> slot;
  // Install into a numbered slot above an empty one, which workers do not
  // load until the slots below it are filled.
  bool force = false;
  // The most the package may unpack to.
  uint64_t max_bytes = kDefaultMaxUnpackedBytes;
  // Called after each entry is unpacked with the number unpacked so far.
  std::function<void(int64_t unpacked)> after_entry;
};

struct AddResult {
  int slot = -1;
  bool replaced = false;  // the slot held a package before
  InstalledSignature signature;  // kTrusted or kUnsigned
};

// Installs the zip into a slot (AddOptions). Unpacks it into a folder of its
// own beside the slots, checks it (a signed package's signature and every
// file's hash as it unpacks: PackageSignatureCheck, under station.ini's
// trust rules) and flushes it to the disk without the package lock, so that
// workers start meanwhile; takes the lock exclusively only to move the
// package into its slot (one rename or swap) and removes a package it
// replaced after letting go of it. A numbered slot above an empty one is
// refused (naming the empty one) unless forced. On failure nothing of the
// station changes, unless the failure says where an old package was left; a
// change killed halfway leaves a folder that the next change clears.
StatusOr<AddResult> AddPackage(FileSystem& fs, const std::string& station_dir,
                               const std::string& zip_path, const AddOptions& options);

// One slot of a change of several at once (the line's package set): the
// zip to install into `slot`, or none to empty it.
struct SlotChange {
  int slot = 0;
  std::optional<std::string> zip_path;
};

// Changes several slots as one: every zip is staged and checked as
// AddPackage does (signature, every file's digest, the description) before
// any slot changes; then, under one exclusive package lock, every package
// moves into its slot (numbered slots above an empty one included) and
// every slot to empty is emptied. When a zip is refused, a worker runs or
// a move fails, the slots are left (or put back) as they were. The
// installed packages' results, in the order of `changes`' installs.
StatusOr<std::vector<AddResult>> ChangePackages(FileSystem& fs, const std::string& station_dir,
                                                const std::vector<SlotChange>& changes,
                                                uint64_t max_bytes = kDefaultMaxUnpackedBytes);

// What a package zip is, checked as AddPackage checks it.
struct CheckedPackage {
  InstalledSignature signature;  // kTrusted or kUnsigned
  std::string manifest_sha256;   // hex digest of its signed manifest; empty when unsigned
};

// Checks the zip as AddPackage does, under `policy` (signature, every
// file's digest, the description), unpacking it into a private folder in
// `scratch_parent` that is removed again; changes no station.
StatusOr<CheckedPackage> CheckPackageZip(FileSystem& fs, const std::string& zip_path,
                                         const signing::TrustPolicy& policy,
                                         const std::string& scratch_parent,
                                         uint64_t max_bytes = kDefaultMaxUnpackedBytes);

// Removes the package of `slot`: moved out of the slot under the package
// lock, deleted after. Fails when the slot holds no package, a worker runs,
// or it cannot be moved.
Status RemovePackage(FileSystem& fs, const std::string& station_dir, int slot);

// Every installed slot's version, groups and file records, as a worker
// loads them; "no packages installed\n" when there is none.
std::string ListPackages(FileSystem& fs, const std::string& station_dir);

}  // namespace station
