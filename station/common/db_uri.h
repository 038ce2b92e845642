// The line database's address as the station takes it and shows it.
#pragma once

#include <string>

namespace station {

// `postgresql://` or `postgres://`: the forms `--db` and `db=` take.
bool IsDatabaseUri(const std::string& uri);
// The URI with its password (user:PASSWORD@ or password=) replaced by
// "***": the form every message and record shows.
std::string MaskUri(const std::string& uri);
// `text` (a message of libpq's, which may quote the URI or a part of it)
// with every password of `uri`, as written there or percent-decoded,
// replaced by "***".
std::string MaskPasswordsIn(const std::string& text, const std::string& uri);

}  // namespace station
