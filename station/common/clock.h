// The station's one wall clock: milliseconds since the epoch, as records,
// run-log names and every display take it; and the station's local time
// zone (TZ, else the system's), in which a person reads and writes times.
// Records keep UTC; what a person reads says which zone it is in.
#pragma once

#include <cstdint>
#include <string>

namespace station {

int64_t WallMs();

// `ms` in the local time zone, to the second: "2026-12-15 10:30:00".
std::string LocalTimeText(int64_t ms);

// `ms` in the local time zone as ISO 8601 with its offset, to the
// minute: "2026-12-15T10:00+01:00".
std::string LocalIsoMinute(int64_t ms);

// The local zone's name at `ms` as a person reads it: "CET", "UTC".
std::string LocalZoneName(int64_t ms);

// Milliseconds since the epoch of a local wall time (month 1..12); where
// the clock went forward that hour does not exist and is read as the
// system reads it.
int64_t LocalWallTimeMs(int year, int month, int day, int hour, int minute, int second);

}  // namespace station
