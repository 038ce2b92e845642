// Flashing one image file into one partition: a plain download when the file
// fits the device's download limit (or the device names none), otherwise a
// series of sparse pieces that each fit it; the per-flash cache of that
// limit; and the loaded form of an image (ImageBuffer).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/env.h"

struct sparse_file;

namespace fastboot {

struct UsbHandle;

// The largest image a flash takes: a download announces its size in eight
// hex digits, so a plain download ends at 4 GiB - 1; sparse flashing keeps
// the same bound because the station's progress counts 32-bit bytes.
inline constexpr uint64_t kMaxImageSize = 0xFFFFFFFFu;

enum class ImageType : int { kPlain = 0, kSparse = 1 };

// One loaded image file. Plain: the file's bytes, mapped read-only, so that
// a large image costs address space and page cache rather than heap.
// Sparse: the pieces, in order, each reading its data from the still open
// file while it is streamed. Releases everything it holds on destruction.
class ImageBuffer {
 public:
  ImageBuffer() = default;
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  ImageType type() const { return type_; }
  // Plain: the bytes (null for an empty file) and their count.
  const void* data() const { return data_; }
  uint32_t size() const { return size_; }
  // Sparse: the pieces, ending with a null entry; null for a plain image.
  sparse_file* const* pieces() const { return pieces_.get(); }
  int piece_count() const { return piece_count_; }

  // Takes the mapping (or null for an empty file) of `size` bytes.
  void SetPlain(const void* data, uint32_t size, size_t mapped_length);
  // Takes the open file, the imported whole image and the list of
  // `count` pieces (count + 1 entries, the last null).
  void SetSparse(int fd, sparse_file* whole,
                 std::unique_ptr<sparse_file*[]> pieces, int count);

 private:
  ImageType type_ = ImageType::kPlain;
  const void* data_ = nullptr;
  uint32_t size_ = 0;
  size_t mapped_length_ = 0;  // 0: nothing mapped
  int fd_ = -1;
  sparse_file* whole_ = nullptr;
  std::unique_ptr<sparse_file*[]> pieces_;
  int piece_count_ = 0;
};

// Flashes the image file at `path` (system form, backslashes allowed) into
// `partition`: fills the progress context with `window` and `port`, loads
// the image, queues its downloads and flash commands, runs the queue and
// empties it. Returns 0 when every queued action succeeded, otherwise the
// failing status (-1) with its text in FastbootErrorText; a transport
// failure has then closed `handle`. A file that cannot be opened or loaded
// and a partition name too long for a flash command end the process
// (FatalError, exit code 1).
int FlashImage(UsbHandle* handle, const char* partition, const char* path,
               platform::WindowHandle window, int port);

// Loads the open file `fd` into `buffer`, asking the device for its limit.
// Returns 0, or -1 when the file is no regular file, is 4 GiB or larger, or
// cannot be mapped. Takes `fd` on success (a plain image closes it at once,
// a sparse one keeps it open for its pieces); on failure the caller keeps
// it. A failed sparse import or split ends the process (FatalError).
int LoadImageBuffer(UsbHandle* handle, int fd, ImageBuffer* buffer);

// The piece size for a file of `file_size` bytes: the device's limit when
// the file exceeds it, else 0 (a plain download). The limit is asked once
// per flash ("getvar:max-download-size"); a refused query means no limit.
int64_t DownloadLimit(UsbHandle* handle, int64_t file_size);

// Appends the image's downloads and flash commands to the action queue: one
// download and one "flash:<partition>" for a plain image, one sparse
// download and one flash command per piece, in piece order. Ends the
// process when the flash command does not fit in 63 characters.
void QueueFlashBuffer(const char* partition, const ImageBuffer& buffer);

// A max-download-size answer read as a 32-bit unsigned number whose base
// follows its prefix (0x: hexadecimal, a leading 0: octal, else decimal);
// leading blanks and a sign are allowed, reading stops at the first
// character that is no digit, out-of-range values give 0xFFFFFFFF.
uint32_t ParseDownloadLimit(const char* text);

}  // namespace fastboot
