// The line database's address as the station takes it and shows it.
#pragma once

#include <string>

namespace station {

// `postgresql://` or `postgres://`: the forms `--db` and `db=` take.
bool IsDatabaseUri(const std::string& uri);
// The URI with its password (user:PASSWORD@ or password=) replaced by
// "***": the form every message and record shows.
std::string MaskUri(const std::string& uri);

}  // namespace station
