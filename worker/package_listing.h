// The text that shows a package table: each loaded slot's version, groups
// and file records. One home for hs-packages and `hollowstave package list`.
#pragma once

#include <array>
#include <string>

#include "worker/worker_state.h"

namespace worker {

// One block per slot that is loaded and holds a description (a slot whose
// newconfig.ini was missing is left out): "package N: version ..., G
// groups, F files", then a line per group and per file record.
std::string FormatPackageTable(const std::array<PackageDescription, kMaxPackages>& table);

}  // namespace worker
