// Unpacking a package zip into a folder, refusing before the first byte is
// written whatever could leave that folder or fill the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/status.h"
#include "station/packages/unpack_observer.h"

typedef struct zip zip_t;  // libzip's open archive (zip.h)

namespace station {

// The most entries a package zip may hold (a description has at most 20000
// file records; folders come on top).
inline constexpr int64_t kMaxZipEntries = 65536;

// Unpacks the zip at `zip_path` into the existing, empty folder `dest`.
// Refuses, before writing anything, entries whose names leave `dest`
// (absolute, a drive, ".."), links and other non-regular entries, encrypted
// entries, more than kMaxZipEntries entries and sizes whose header claims
// exceed `max_bytes`; while unpacking it counts the bytes actually produced
// and stops as soon as an entry exceeds its claim or the total exceeds
// `max_bytes`. The files are not flushed one by one: the caller flushes
// them all at once (FileSystem::SyncFileSystem) before it trusts them. An
// `observer` sees the files before any is written and their bytes as they
// are, and may refuse the zip. `after_entry`, when set, is called after each
// entry is written with the number written so far. The failure names the
// entry ("entry '../x' leaves the package folder"); `dest` may then hold
// part of the package and is the caller's to remove.
Status UnpackPackageZip(FileSystem& fs, const std::string& zip_path, const std::string& dest,
                        uint64_t max_bytes, UnpackObserver* observer = nullptr,
                        const std::function<void(int64_t written)>& after_entry = {});

// One entry of a package zip as it unpacks: its path below the package
// folder ("/" between folders, also in a zip made on Windows with "\"; no
// trailing "/"), whether it is a folder, and the size its header claims.
struct PackageZipEntry {
  uint64_t index;
  std::string path;
  bool directory;
  uint64_t size;
};

// Every entry of the open zip `za`, judged as UnpackPackageZip judges them
// before it writes a byte (the names, kinds, encryption, count and claimed
// sizes above). Fails naming the entry.
StatusOr<std::vector<PackageZipEntry>> JudgeZipEntries(zip_t* za, uint64_t max_bytes);

}  // namespace station
