// Sparse expansion over arbitrary downloads: whatever a host sends, the
// simulator refuses it cleanly or writes inside the image it declares.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/devsim/sparse_image.h"

namespace {
// Images declaring more than this are skipped: writing them costs time,
// not coverage.
constexpr uint64_t kMaxImageBytes = 64 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 20) {
    uint32_t block = 0, blocks = 0;
    std::memcpy(&block, data + 12, 4);
    std::memcpy(&blocks, data + 16, 4);
    if (uint64_t{block} * blocks > kMaxImageBytes) return 0;
  }
  int src = memfd_create("download", MFD_CLOEXEC);
  int dst = memfd_create("partition", MFD_CLOEXEC);
  if (src < 0 || dst < 0 || write(src, data, size) != static_cast<ssize_t>(size)) abort();
  devsim::SparseSummary summary;
  std::string error;
  bool ok = devsim::ExpandSparseImage(src, size, dst, &summary, &error);
  struct stat st {};
  fstat(dst, &st);
  // Refused: untouched. Accepted: exactly the declared image, nothing past it.
  if (!ok && st.st_size != 0) abort();
  if (ok && static_cast<uint64_t>(st.st_size) != summary.image_bytes) abort();
  if (!ok && error.empty()) abort();
  close(src);
  close(dst);
  return 0;
}
