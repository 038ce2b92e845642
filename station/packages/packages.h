// Packages: firmware zips installed into a station directory's package
// slots (unzip/0 for the first package, unzip/1..49 for numbered ones),
// checked the way a worker will read them, and the lock that keeps them
// unchanged while workers run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/packages/package_signature.h"
#include "station/packages/unpack_observer.h"

namespace station {

// The most a package may unpack to unless the caller sets another bound:
// room for a full set of terminal images, far below what fills a disk by
// surprise.
inline constexpr uint64_t kDefaultMaxUnpackedBytes = uint64_t{16} << 30;
// The most entries a package zip may hold (a description has at most 20000
// file records; folders come on top).
inline constexpr int64_t kMaxZipEntries = 65536;
// The slots: 0 is the first package, 1..kLastSlot the numbered ones.
inline constexpr int kFirstSlot = 0;
inline constexpr int kLastSlot = 49;

// The station directory's package lock, DIR/packages.lock. A running
// station holds it shared while any worker runs; a package change holds it
// exclusively for the whole change.
class PackageLock {
 public:
  // Takes the lock exclusively without waiting. Null with `*error` set when
  // it is held (a worker is running) or the file cannot be opened.
  static std::unique_ptr<PackageLock> TryExclusive(const std::string& station_dir,
                                                   std::string* error);
  ~PackageLock();
  PackageLock(const PackageLock&) = delete;
  PackageLock& operator=(const PackageLock&) = delete;

 private:
  explicit PackageLock(int fd) : fd_(fd) {}
  int fd_;
};

// Creates DIR/packages.lock when missing. False with `*error` set when it
// cannot be created.
bool TouchPackageLock(const std::string& station_dir, std::string* error);

// The path below the package folder that the zip entry `name` unpacks to:
// "\" read as "/" (zips made on Windows may use either), a folder's
// trailing "/" dropped; `*directory` tells whether the name is a folder's.
std::string UnpackedPath(std::string name, bool* directory);

// Unpacks the zip at `zip_path` into the existing, empty directory `dest`.
// Refuses, before writing anything, entries whose names leave `dest`
// (absolute, a drive, ".."), links and other non-regular entries, encrypted
// entries, more than kMaxZipEntries entries and sizes whose header claims
// exceed `max_bytes`; while unpacking it counts the bytes actually produced
// and stops as soon as an entry exceeds its claim or the total exceeds
// `max_bytes`. An `observer` sees the files before they are written and
// their bytes as they are, and may refuse the zip. False with `*error` set
// ("entry '../x': leaves the package folder"); `dest` may then hold part of
// the package and is the caller's to remove.
bool UnpackPackageZip(const std::string& zip_path, const std::string& dest, uint64_t max_bytes,
                      std::string* error, UnpackObserver* observer = nullptr);

// What keeps the package in `package_dir` from being flashed as its
// description says, one text per problem (at most 20, then a count of the
// rest); empty when there is none. Reads newconfig.ini with the worker's own
// loader and checks in addition that the counts are within the worker's
// tables, that every group names files that have a [FILEn] record whose
// image is in the package, that names and partitions can stand in an image
// list, that image names stay in the package folder and that no value is
// longer than the worker reads.
std::vector<std::string> CheckPackageDescription(const std::string& package_dir);

// True when `station_dir` is laid out as a station (para.ini and unzip/).
bool IsStationDirectory(const std::string& station_dir);

// The slots of `station_dir` that hold a package, in order.
std::vector<int> InstalledSlots(const std::string& station_dir);

struct AddResult {
  int slot = -1;
  bool replaced = false;  // the slot held a package before
  InstalledSignature signature;  // kTrusted or kUnsigned
};

// Installs the zip into `slot` (kFirstSlot..kLastSlot), or into the lowest
// free numbered slot when `slot` is -1. Unpacks into a temporary folder
// beside the slots, checks it and only then moves it into place; a package
// it replaces stays whole until that moment. A signed package's signature
// and every file's hash are checked as it unpacks (PackageSignatureCheck,
// under station.ini's trust rules). Holds the package lock for the whole
// change. False with `*error` set; nothing of the station changes then.
bool AddPackage(const std::string& station_dir, const std::string& zip_path, int slot,
                uint64_t max_bytes, AddResult* result, std::string* error);

// Removes the package of `slot` under the package lock. False with `*error`
// set when the slot is empty, a worker runs, or it cannot be removed.
bool RemovePackage(const std::string& station_dir, int slot, std::string* error);

// Every installed slot's version, groups and file records, as a worker
// loads them; "no packages installed\n" when there is none.
std::string ListPackages(const std::string& station_dir);

}  // namespace station
