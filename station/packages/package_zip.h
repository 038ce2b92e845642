// Unpacking a package zip into a folder, refusing before the first byte is
// written whatever could leave that folder or fill the disk.
#pragma once

#include <cstdint>
#include <string>

#include "station/common/file_system.h"
#include "station/common/status.h"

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
// `max_bytes`. Every file is flushed to the disk before it counts as
// written. The failure names the entry ("entry '../x' leaves the package
// folder"); `dest` may then hold part of the package and is the caller's to
// remove.
Status UnpackPackageZip(FileSystem& fs, const std::string& zip_path, const std::string& dest,
                        uint64_t max_bytes);

}  // namespace station
