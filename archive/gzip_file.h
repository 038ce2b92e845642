// One file into a single gzip member and back, streamed block by block so
// that memory stays flat whatever the file size.
#pragma once

#include <cstddef>

#include "archive/file_io.h"

namespace crateling {

// Size of each read and write, and of each of the two work blocks.
inline constexpr size_t kGzipBlockSize = size_t{1} << 20;

// Compresses `source_path` into `target_path` (system paths; either may be
// null). Returns kOk, or one of the kGzip* codes of result_codes.h with its
// message on standard output. `memory` provides the blocks and deflate's
// work area. The target appears only once complete; on failure an existing
// target is left as it was.
int GzipFile(const char* source_path, const char* target_path, Memory& memory);

// Restores the first member of the gzip file `source_path` into
// `target_path`. Returns kOk, or one of the kUnGzip* codes of
// result_codes.h; damaged members print what is wrong on standard output.
// Same promises about the target as GzipFile.
int UnGzipFile(const char* source_path, const char* target_path,
               Memory& memory);

}  // namespace crateling
