// Files that readers must see whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so a reader finds either the old file, none, or
// the new one complete; the file gets `permissions`. False (nothing left
// behind, errno telling why) when any step fails.
bool WriteFileWhole(const std::string& path, std::string_view data, unsigned permissions = 0600);

}  // namespace platform
