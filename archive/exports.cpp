// The C entry points of libCrateling.so: the real memory, and no exception
// crossing into the caller.
#include "archive/crateling.h"

#include <new>

#include "archive/gzip_file.h"
#include "archive/result_codes.h"
#include "archive/tar_file.h"

// Default visibility keeps the name in the dynamic symbol table even under a hidden-by-default
// build, and C linkage leaves it unmangled, so dlsym finds it as plain "GzipFile".
#define CRATELING_EXPORT extern "C" __attribute__((visibility("default")))

CRATELING_EXPORT int GzipFile(const char* source_path,
                              const char* target_path) {
  // Unwinding runs the destructors before the handler returns: the helper threads are joined, the
  // buffers released and the unfinished temporary file removed, so the target stays as it was.
  try {
    return crateling::GzipFile(source_path, target_path,
                               crateling::Memory::Default());
  } catch (...) {  // only std::bad_alloc can arrive here
    return crateling::kGzipNoMemory;
  }
}

CRATELING_EXPORT int UnGzipFile(const char* source_path,
                                const char* target_path) {
  try {
    // The qualified name picks the namespace's function, which takes a Memory, rather than calling
    // this one again.
    return crateling::UnGzipFile(source_path, target_path,
                                 crateling::Memory::Default());
  } catch (...) {
    return crateling::kUnGzipNoMemory;
  }
}

CRATELING_EXPORT int CreateTarFile(const char* file_list,
                                   const char* tar_path) {
  try {
    return crateling::CreateTarFile(file_list, tar_path,
                                    crateling::Memory::Default());
  } catch (...) {
    // The tar codes listed in crateling.h have none for lack of memory, so an exception is
    // reported as a write failure.
    return crateling::kTarWriteFailed;
  }
}

CRATELING_EXPORT int CreateTarArchive(const CratelingMember* members, size_t count,
                                      const char* tar_path) {
  try {
    return crateling::CreateTarArchive(members, count, tar_path,
                                       crateling::Memory::Default());
  } catch (...) {
    return crateling::kTarWriteFailed;
  }
}
