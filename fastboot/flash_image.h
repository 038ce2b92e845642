// Flashing one image file into one partition: a plain download when the file
// fits the device's download limit (or the device names none), otherwise a
// series of sparse pieces that each fit it; the per-flash cache of that
// limit; and the loaded form of an image (ImageBuffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

struct sparse_file;

namespace fastboot {

struct ClientState;
struct UsbHandle;

// The largest image a flash takes: a download announces its size in eight
// hex digits, so a plain download ends at 4 GiB - 1; sparse flashing keeps
// the same bound because the station's progress counts 32-bit bytes.
inline constexpr uint64_t kMaxImageSize = 0xFFFFFFFFu;

enum class ImageType : int { kPlain = 0, kSparse = 1 };

class ImageSource;
class PieceBuilder;
class CheckFeeder;

// Sees every byte of an image file while the image is flashed, and judges
// them before the image's last flash command goes out: what a caller uses
// to prove which bytes a terminal received.
class ImageCheck {
 public:
  virtual ~ImageCheck() = default;
  // The file's bytes, front to back, in pieces, on a thread of the flash's
  // own while the downloads travel.
  virtual void Update(const void* data, size_t size) = 0;
  // After the last byte, on the flashing thread: empty to let the last
  // flash command go, else the failure text.
  virtual std::string Judge() = 0;
};

// One loaded image file, mapped read-only once per flash so that a large
// image costs address space and page cache rather than heap. A file that
// shrinks under the mapping reads as zeros instead of faulting the process,
// and a file that changes in any way fails the download that carried it.
// Plain: the file's bytes. Sparse: pieces made on a thread of their own
// while earlier pieces travel, handed out one at a time. Releases
// everything it holds on destruction.
class ImageBuffer {
 public:
  ImageBuffer();
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  ImageType type() const { return type_; }
  // Plain: the bytes (null for an empty file) and their count.
  const void* data() const { return data_; }
  uint32_t size() const { return size_; }

  // Sparse: the next piece in order, waiting until it is made; null after
  // the last piece, or when none could be made (then `Failure()` tells
  // why). The piece stays valid until the next call or destruction.
  sparse_file* NextPiece();
  // Empty, the text of a fatal failure ("Failed to resparse\n"), or
  // "changed" when the file no longer matched its checked layout while
  // pieces were made.
  const std::string& Failure() const { return failure_; }

  // Whether the file was changed, truncated or extended since it was
  // loaded.
  bool Changed() const;

  // Starts feeding the mapped file to `check` on a thread of its own.
  void StartCheck(ImageCheck* check);
  // Waits for the feed to end and returns the check's verdict; empty
  // without a check.
  std::string JudgeCheck();
  // Stops the feed, the check unjudged.
  void StopCheck();
  // Sparse: whether the piece handed out last is the final one, waiting
  // until the builder knows.
  bool LastPiece();

  // Takes the open file `fd` of `size` bytes and maps it. Returns false
  // when the file cannot be mapped (the caller keeps `fd`).
  bool MapFile(int fd, uint64_t size);
  // Plain: the mapped file is the image.
  void SetPlain();
  // Sparse: starts making pieces of at most `limit` bytes from the mapped
  // file, which is a sparse image when `sparse_input`, else raw data.
  void StartSparse(bool sparse_input, int64_t limit);

 private:
  ImageType type_ = ImageType::kPlain;
  const void* data_ = nullptr;
  uint32_t size_ = 0;
  std::unique_ptr<ImageSource> source_;
  std::unique_ptr<PieceBuilder> builder_;
  std::unique_ptr<CheckFeeder> feeder_;
  sparse_file* current_ = nullptr;  // the piece handed out last
  std::string failure_;
};

// Flashes the image file at `path` (system form, backslashes allowed) into
// `partition`: fills the progress context with `window` and `port`, loads
// the image, queues its downloads and flash commands, runs the queue and
// empties it. Returns 0 when every queued action succeeded, otherwise the
// failing status (-1) with its text in FastbootErrorText; a transport
// failure has then closed `handle`. An image file that changes while it is
// flashed fails with "image file changed while flashing: <path>" before
// the flash command of the download that carried it. With a `check`, the
// file's bytes go to it while they are flashed, and a verdict that is not
// empty fails the flash with that text before the image's last flash
// command (a sparse image's final piece's). A file that cannot
// be opened or loaded (also one that is no regular file) and a partition
// name too long for a flash command end the process (FatalError, exit
// code 1).
int FlashImage(ClientState& state, UsbHandle* handle, const char* partition, const char* path,
               platform::WindowHandle window, int port, ImageCheck* check = nullptr);

// Loads the open file `fd` into `buffer`, asking the device for its limit.
// Returns 0, or -1 when the file is no regular file, is 4 GiB or larger, or
// cannot be mapped. Takes `fd` on success; on failure the caller keeps it.
// A damaged sparse image or a limit too small for one block ends the
// process (FatalError). Sparse pieces are made from here on, on a thread
// of their own.
int LoadImageBuffer(ClientState& state, UsbHandle* handle, int fd, ImageBuffer* buffer);

// The piece size for a file of `file_size` bytes: the device's limit when
// the file exceeds it, else 0 (a plain download). The limit is asked once
// per flash ("getvar:max-download-size"); a refused query means no limit.
int64_t DownloadLimit(ClientState& state, UsbHandle* handle, int64_t file_size);

// Appends the image's downloads and flash commands to the action queue: one
// download and one "flash:<partition>" for a plain image; for a sparse one
// a sparse download and a flash command for the first piece, and each
// piece's flash command, once it succeeds, appends the next piece's pair.
// Returns 0, or -1 with the text in FastbootErrorText when the image
// changed before its first piece was made. Ends the process when the
// flash command does not fit in 63 characters or no piece can be made.
int QueueFlashBuffer(ClientState& state, const char* partition, ImageBuffer& buffer);

// A max-download-size answer read as a 32-bit unsigned number whose base
// follows its prefix (0x: hexadecimal, a leading 0: octal, else decimal);
// leading blanks and a sign are allowed, reading stops at the first
// character that is no digit, out-of-range values give 0xFFFFFFFF.
uint32_t ParseDownloadLimit(const char* text);

}  // namespace fastboot
