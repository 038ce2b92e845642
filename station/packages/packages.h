// packages/: the firmware packages of a station directory and the
// directory's layout. It owns the package slots (unzip/0 for the first
// package, unzip/1..49 for the numbered ones) with the one rule for which of
// them a worker loads, the package lock, installing and removing a package
// (here), unpacking a zip (package_zip.h), checking a description the way a
// worker reads it (package_check.h) and laying out a new station directory
// (station_dir.h). All file work goes through common/file_system.h. It may
// include common/, the platform seam and the worker's package code; never
// run/, view/, web/, doctor/ or cli/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/status.h"

namespace station {

// The slots: 0 is the first package, 1..kLastSlot the numbered ones.
inline constexpr int kFirstSlot = 0;
inline constexpr int kLastSlot = 49;

// The most a package may unpack to unless the caller sets another bound:
// room for a full set of terminal images, far below what fills a disk by
// surprise.
inline constexpr uint64_t kDefaultMaxUnpackedBytes = uint64_t{16} << 30;

// The station directory's package lock, DIR/packages.lock: a running
// station holds it shared (LockMode::kShared) for each worker's lifetime, a
// package change holds it exclusively (kExclusive) for the whole change.
// Released on destruction.
class PackageLock {
 public:
  // Takes the lock without waiting, creating the file when missing. Fails
  // when another holder excludes `mode` ("a worker is running ..." for a
  // change, "a package change is in progress" for a worker) or the file
  // cannot be opened.
  static StatusOr<PackageLock> Take(FileSystem& fs, const std::string& station_dir, LockMode mode);

  PackageLock(PackageLock&&) = default;
  PackageLock& operator=(PackageLock&&) = default;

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

// True when `station_dir` is laid out as a station (para.ini and unzip/).
bool IsStationDirectory(FileSystem& fs, const std::string& station_dir);

struct AddResult {
  int slot = -1;
  bool replaced = false;  // the slot held a package before
};

// Installs the zip into `slot` (kFirstSlot..kLastSlot), or into the lowest
// free numbered slot when none is given. Unpacks into a temporary folder
// beside the slots, checks it and only then moves it into place; a package
// it replaces stays whole until that moment. Holds the package lock for the
// whole change. On failure nothing of the station changes, unless the
// failure says where an old package was left.
StatusOr<AddResult> AddPackage(FileSystem& fs, const std::string& station_dir,
                               const std::string& zip_path, std::optional<int> slot,
                               uint64_t max_bytes);

// Removes the package of `slot` under the package lock. Fails when the slot
// holds no package, a worker runs, or it cannot be removed.
Status RemovePackage(FileSystem& fs, const std::string& station_dir, int slot);

// Every installed slot's version, groups and file records, as a worker
// loads them; "no packages installed\n" when there is none.
std::string ListPackages(FileSystem& fs, const std::string& station_dir);

}  // namespace station
