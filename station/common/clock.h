// The station's one wall clock: milliseconds since the epoch, as records,
// run-log names and every display take it.
#pragma once

#include <cstdint>

namespace station {

int64_t WallMs();

}  // namespace station
