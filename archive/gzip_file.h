// One file into a single gzip member and back, streamed block by block so
// that memory stays flat whatever the file size.
#pragma once

#include <cstddef>

#include "archive/file_io.h"

namespace crateling {

// Size of each read and write of UnGzipFile, and of each of its two work
// blocks.
inline constexpr size_t kGzipBlockSize = size_t{1} << 20;

// GzipFile compresses the source in chunks of this size, each on whichever
// thread is free, and joins them into one deflate stream: every chunk
// starts from the last 32 KiB of the one before as its dictionary and ends
// on a byte boundary (a sync flush), the last one ends the stream. The
// output does not depend on the number of threads.
inline constexpr size_t kGzipChunkSize = size_t{256} << 10;

// The environment variable that sets GzipFile's thread count when the
// options leave it open.
inline constexpr char kGzipThreadsVariable[] = "CRATELING_THREADS";

struct GzipOptions {
  // Threads that compress (the calling one included). 0: the value of
  // CRATELING_THREADS when it is a number from 1 up, else the processors
  // this process may run on. At most kGzipMaxThreads.
  unsigned threads = 0;
};
inline constexpr unsigned kGzipMaxThreads = 64;

// The thread count GzipFile uses for `options`.
unsigned GzipThreads(const GzipOptions& options);

// Compresses `source_path` into `target_path` (system paths; either may be
// null). Returns kOk, or one of the kGzip* codes of result_codes.h with its
// message on standard output. `memory` provides the chunk buffers ("source"
// and "target" blocks, four chunks of each per thread plus two) and
// deflate's work areas, all taken before any thread starts. The target
// appears only once complete; on failure an existing target is left as it
// was.
int GzipFile(const char* source_path, const char* target_path, Memory& memory,
             const GzipOptions& options = {});

// Restores the first member of the gzip file `source_path` into
// `target_path`. Returns kOk, or one of the kUnGzip* codes of
// result_codes.h; damaged members print what is wrong on standard output.
// Same promises about the target as GzipFile.
int UnGzipFile(const char* source_path, const char* target_path,
               Memory& memory);

}  // namespace crateling
