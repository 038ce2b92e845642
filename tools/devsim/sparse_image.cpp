// Sparse image expansion: one pass over the chunk headers that checks the
// whole image, then a pass that copies raw chunks and writes fill chunks at
// their block offsets.
#include "tools/devsim/sparse_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "fastboot/protocol_constants.h"
#include "platform/byte_order.h"

namespace devsim {
namespace {

using fastboot::kSparseChunkCrc32;
using fastboot::kSparseChunkDontCare;
using fastboot::kSparseChunkFill;
using fastboot::kSparseChunkHeaderSize;
using fastboot::kSparseChunkRaw;
using fastboot::kSparseFileHeaderSize;
using fastboot::kSparseMagic;

constexpr uint16_t kSparseMajorVersion = 1;
constexpr size_t kCopyBuffer = 4 << 20;

using platform::GetLe16;
using platform::GetLe32;

// Loops because pread may return fewer bytes than asked. End of file counts as failure, so true
// means all n bytes arrived. Reads are positional, so it does not matter where the caller left the
// descriptor's file offset.
bool ReadAt(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Counterpart of ReadAt: resumes after a short write or EINTR. On false, some leading bytes may
// already be in the file.
bool WriteAt(int fd, const uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// One validated step of the plan that Parse builds and ExpandSparseImage carries out.
struct Chunk {
  uint16_t type;
  uint64_t out_offset;   // byte offset in the partition
  uint64_t out_bytes;    // bytes the chunk covers in the partition
  uint64_t data_offset;  // where its data starts in the download
  // Copied without byte-order conversion, so writing it back with memcpy reproduces the image's
  // bytes on any host.
  uint32_t fill;         // fill value, as the 4 bytes appear in the image
};

// Walks the headers. Returns the chunk list, or false with a reason.
bool Parse(int fd, uint64_t size, std::vector<Chunk>* chunks,
           SparseSummary* summary, std::string* error) {
  uint8_t h[kSparseFileHeaderSize];
  if (size < kSparseFileHeaderSize || !ReadAt(fd, h, sizeof h, 0)) {
    *error = "sparse header truncated";
    return false;
  }
  // Header byte map in fastboot/protocol_constants.h.
  uint32_t magic = GetLe32(h);
  uint16_t major = GetLe16(h + 4);
  uint16_t file_hdr = GetLe16(h + 8);
  uint16_t chunk_hdr = GetLe16(h + 10);
  uint32_t block_size = GetLe32(h + 12);
  uint32_t total_blocks = GetLe32(h + 16);
  uint32_t total_chunks = GetLe32(h + 20);
  if (magic != kSparseMagic) {
    *error = "not a sparse image";
    return false;
  }
  if (major != kSparseMajorVersion) {
    *error = "sparse version " + std::to_string(major) + " unsupported";
    return false;
  }
  // Larger headers are accepted. The walk steps by the declared sizes, so extra header bytes are
  // skipped rather than taken for data.
  if (file_hdr < kSparseFileHeaderSize || chunk_hdr < kSparseChunkHeaderSize) {
    *error = "sparse header sizes too small";
    return false;
  }
  // The multiple of 4 guarantees that a fill chunk holds a whole number of 4-byte values, which
  // the fill loop in ExpandSparseImage relies on.
  if (block_size == 0 || block_size % 4 != 0) {
    *error = "sparse block size " + std::to_string(block_size) + " invalid";
    return false;
  }
  // Must precede the subtraction below, which is unsigned and would wrap for a file header longer
  // than the download.
  if (file_hdr > size) {
    *error = "sparse header truncated";
    return false;
  }
  // A chunk needs at least its header, which bounds the list honestly.
  if (total_chunks > (size - file_hdr) / chunk_hdr + 1) {
    *error = "sparse chunk count exceeds the download";
    return false;
  }
  chunks->clear();
  // Reserving only after the count check keeps the allocation in proportion to the download, not
  // to whatever the header claims.
  chunks->reserve(total_chunks);
  uint64_t pos = file_hdr;
  uint64_t block = 0;
  for (uint32_t i = 0; i < total_chunks; ++i) {
    uint8_t c[kSparseChunkHeaderSize];
    std::string where = "sparse chunk " + std::to_string(i) + ": ";
    if (pos + chunk_hdr > size || !ReadAt(fd, c, sizeof c, pos)) {
      *error = where + "header truncated";
      return false;
    }
    uint16_t type = GetLe16(c);
    uint64_t blocks = GetLe32(c + 4);
    uint64_t total = GetLe32(c + 8);
    // A total smaller than the header gives 0 instead of wrapping. That 0 would match a don't-care
    // chunk, so the check after the switch tests total again.
    uint64_t data_bytes = total >= chunk_hdr ? total - chunk_hdr : 0;
    uint64_t expected = 0;
    switch (type) {
      // Both factors come from 32-bit fields and blocks is 64 bits wide, so the product cannot
      // overflow.
      case kSparseChunkRaw: expected = blocks * block_size; break;
      case kSparseChunkFill: expected = 4; break;
      case kSparseChunkDontCare: expected = 0; break;
      case kSparseChunkCrc32: expected = 4; break;
      default:
        *error = where + "unknown type " + std::to_string(type);
        return false;
    }
    // With 4096-byte blocks and a 12-byte chunk header, a raw chunk of 3 blocks must have total 12
    // + 12288 = 12300. The same total with 2 blocks is refused, as 8192 was expected.
    if (total < chunk_hdr || data_bytes != expected) {
      *error = where + "size " + std::to_string(total) + " does not fit its type";
      return false;
    }
    // Blocks counted here would advance the output position although nothing is written for them.
    if (type == kSparseChunkCrc32 && blocks != 0) {
      *error = where + "CRC chunk covers blocks";
      return false;
    }
    if (pos + total > size) {
      *error = where + "data runs past the download";
      return false;
    }
    // Keeps each chunk's output range inside total_blocks * block_size, so the second pass never
    // writes past the declared image.
    if (block + blocks > total_blocks) {
      *error = where + "runs past the image's " + std::to_string(total_blocks) + " blocks";
      return false;
    }
    Chunk chunk{type, block * block_size, blocks * block_size, pos + chunk_hdr, 0};
    // Fetching the value now means an unreadable one is reported before the partition changes, and
    // the second pass needs no source read for fills.
    if (type == kSparseChunkFill) {
      uint8_t f[4];
      if (!ReadAt(fd, f, 4, chunk.data_offset)) {
        *error = where + "fill value unreadable";
        return false;
      }
      std::memcpy(&chunk.fill, f, 4);
    }
    // These counters add to what the caller passed in, so summary must start zeroed. A refusal
    // later in the walk leaves partial counts behind.
    if (type == kSparseChunkCrc32) ++summary->crc_chunks;
    if (type == kSparseChunkRaw || type == kSparseChunkFill) {
      summary->bytes_written += chunk.out_bytes;
    }
    chunks->push_back(chunk);
    block += blocks;
    pos += total;
  }
  // The loop already refuses an excess, so only a shortfall gets here, such as 16 of 17 blocks.
  if (block != total_blocks) {
    *error = "sparse chunks cover " + std::to_string(block) + " of " +
             std::to_string(total_blocks) + " blocks";
    return false;
  }
  // pos never exceeds size after the checks in the loop, so the subtraction in the message cannot
  // wrap.
  if (pos != size) {
    *error = std::to_string(size - pos) + " bytes after the last sparse chunk";
    return false;
  }
  summary->block_size = block_size;
  summary->image_bytes = static_cast<uint64_t>(total_blocks) * block_size;
  summary->chunks = total_chunks;
  return true;
}

}  // namespace

// The length test comes first so that a shorter buffer is never read.
bool HasSparseMagic(const uint8_t* head, size_t length) {
  return length >= 4 && GetLe32(head) == kSparseMagic;
}

bool ExpandSparseImage(int src_fd, uint64_t src_size, int dst_fd,
                       SparseSummary* summary, std::string* error) {
  *summary = SparseSummary{};
  std::vector<Chunk> chunks;
  if (!Parse(src_fd, src_size, &chunks, summary, error)) return false;

  struct stat st {};
  if (fstat(dst_fd, &st) != 0) {
    *error = std::string("partition: ") + std::strerror(errno);
    return false;
  }
  // Grows but never shrinks: a 20-block partition keeps its last 4 blocks under a 16-block image.
  // Growing up front also gives a new file its full length when the image ends in a don't-care
  // chunk, and the added range reads as zeros.
  if (static_cast<uint64_t>(st.st_size) < summary->image_bytes &&
      ftruncate(dst_fd, static_cast<off_t>(summary->image_bytes)) != 0) {
    *error = std::string("partition: ") + std::strerror(errno);
    return false;
  }

  std::vector<uint8_t> buf;
  for (const Chunk& c : chunks) {
    if (c.type == kSparseChunkRaw) {
      // Caps memory at 4 MiB whatever the chunk size; a 10 MiB chunk is copied as 4, 4 and 2 MiB.
      buf.resize(std::min<uint64_t>(kCopyBuffer, std::max<uint64_t>(c.out_bytes, 1)));
      for (uint64_t done = 0; done < c.out_bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), c.out_bytes - done));
        if (!ReadAt(src_fd, buf.data(), n, c.data_offset + done)) {
          *error = "download unreadable";
          return false;
        }
        if (!WriteAt(dst_fd, buf.data(), n, c.out_offset + done)) {
          *error = std::string("partition write: ") + std::strerror(errno);
          return false;
        }
        done += n;
      }
    } else if (c.type == kSparseChunkFill) {
      // Both operands are multiples of 4, so each write starts at the first byte of the fill value
      // and the pattern stays aligned across writes. A fill of zero blocks gives pattern 0 and
      // writes nothing.
      size_t pattern = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, c.out_bytes));
      buf.resize(std::max<size_t>(pattern, 4));
      for (size_t i = 0; i + 4 <= buf.size(); i += 4) std::memcpy(&buf[i], &c.fill, 4);
      // The buffer is filled once and reused for each write. A failure here leaves the earlier
      // writes in place.
      for (uint64_t done = 0; done < c.out_bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(pattern, c.out_bytes - done));
        if (!WriteAt(dst_fd, buf.data(), n, c.out_offset + done)) {
          *error = std::string("partition write: ") + std::strerror(errno);
          return false;
        }
        done += n;
      }
    }
    // Don't-care keeps what the partition holds, which is what lets a
    // series of pieces rebuild one image. The value of a CRC chunk is not
    // checked: its layout was, and common writers compute it over other
    // bytes than the data (one block per fill chunk), so a device that
    // trusted it would refuse good images.
  }
  return true;
}

}  // namespace devsim
