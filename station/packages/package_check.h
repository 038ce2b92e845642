// The checks of a package's description: what keeps a package from being
// flashed as its newconfig.ini says, judged the way a worker reads it.
#pragma once

#include <string>
#include <vector>

#include "station/common/file_system.h"

namespace station {

// What keeps the package in `package_dir` from being flashed as its
// description says, one text per problem (at most 20, then a count of the
// rest), for a person to read one by one; none for a usable package. Reads
// newconfig.ini with the worker's own loader and checks in addition that the
// counts are within the worker's tables, that every group names files that
// have a [FILEn] record whose image is in the package, that names and
// partitions can stand in an image list, that image names stay in the
// package folder and that no value is longer than the worker reads.
std::vector<std::string> CheckPackageDescription(FileSystem& fs, const std::string& package_dir);

}  // namespace station
