// Expansion of an Android sparse image into a partition file, written from
// the public format so that the simulator checks what a client sends
// rather than trusting a shared parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

// Whether `head` (the first bytes of a download) starts with the sparse
// magic. Anything else is a plain image.
bool HasSparseMagic(const uint8_t* head, size_t length);

struct SparseSummary {
  uint32_t block_size = 0;
  uint64_t image_bytes = 0;    // total blocks x block size
  uint32_t chunks = 0;
  uint64_t bytes_written = 0;  // raw and fill data written; skips excluded
  uint32_t crc_chunks = 0;     // CRC chunks found (layout checked)
};

// Reads the sparse image held in `src_fd` (its first `src_size` bytes) and
// writes every raw and fill chunk at its block offset into `dst_fd`,
// leaving don't-care ranges as they were and growing the file to the image
// size when it is shorter. The whole layout is checked before anything is
// written (headers, chunk sizes and types, block counts, nothing after the
// last chunk), so a malformed image leaves `dst_fd` untouched. Returns
// true with `summary` filled, or false with a short reason in `error`.
bool ExpandSparseImage(int src_fd, uint64_t src_size, int dst_fd,
                       SparseSummary* summary, std::string* error);

}  // namespace devsim
