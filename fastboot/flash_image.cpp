// Image flashing: loading a file as one mapped plain image or as sparse
// pieces made by libsparse, the device's download limit, and queueing and
// running the downloads and flash commands of one image.
#include "fastboot/flash_image.h"

#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fastboot/client_state.h"
#include "fastboot/command_queue.h"
#include "fastboot/protocol.h"
#include "fastboot/protocol_constants.h"

namespace fastboot {
namespace {

// The split of libsparse never finishes when one block and its headers do
// not fit a piece; such a limit is refused before asking it to split.
// The headers of a piece stay far below this margin.
inline constexpr int64_t kPieceHeaderMargin = 1024;
// The block size libsparse gives a raw image.
inline constexpr int64_t kRawBlockSize = 4096;

// Whether the file starts like an Android sparse image.
bool HasSparseMagic(int fd) {
  uint8_t head[4] = {};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return false;
  }
  const uint32_t magic = static_cast<uint32_t>(head[0]) |
                         static_cast<uint32_t>(head[1]) << 8 |
                         static_cast<uint32_t>(head[2]) << 16 |
                         static_cast<uint32_t>(head[3]) << 24;
  return magic == kSparseMagic;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Whether the sparse image in `fd` is laid out as the format demands: a
// usable block size, every chunk header and every byte of chunk data
// inside the file, known chunk types with the payload their type has. The
// library checks less: a block size of 0 crashes it, and a data chunk that
// runs past the end of the file would fault the process when streamed.
bool SparseLayoutIsSound(int fd, int64_t file_size) {
  uint8_t head[kSparseFileHeaderSize];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  //   magic u32 | major u16 | minor u16 | file_hdr_sz u16 | chunk_hdr_sz u16 |
  //   blk_sz u32 | total_blks u32 | total_chunks u32 | image_checksum u32
  const uint16_t major = Le16(head + 4);
  const uint16_t file_header = Le16(head + 8);
  const uint16_t chunk_header = Le16(head + 10);
  const uint32_t block_size = Le32(head + 12);
  const uint32_t total_blocks = Le32(head + 16);
  const uint32_t total_chunks = Le32(head + 20);
  if (major != 1 || file_header < kSparseFileHeaderSize ||
      chunk_header < kSparseChunkHeaderSize || block_size == 0 || block_size % 4 != 0) {
    return false;
  }
  int64_t offset = file_header;
  uint64_t blocks = 0;
  for (uint32_t i = 0; i < total_chunks; ++i) {
    //   chunk_type u16 | reserved u16 | chunk_sz u32 (blocks) | total_sz u32
    uint8_t chunk[kSparseChunkHeaderSize];
    if (offset + chunk_header > file_size ||
        ::pread(fd, chunk, sizeof chunk, offset) != static_cast<ssize_t>(sizeof chunk)) {
      return false;
    }
    const uint16_t type = Le16(chunk);
    const uint32_t chunk_blocks = Le32(chunk + 4);
    const uint32_t total = Le32(chunk + 8);
    if (total < chunk_header || offset + total > file_size) return false;
    const uint64_t payload = total - chunk_header;
    switch (type) {
      case kSparseChunkRaw:
        if (payload != uint64_t{chunk_blocks} * block_size) return false;
        break;
      case kSparseChunkFill:
        if (payload != 4) return false;
        break;
      case kSparseChunkDontCare:
        if (payload != 0) return false;
        break;
      case kSparseChunkCrc32:
        if (payload != 4) return false;
        break;
      default:
        return false;
    }
    if (type != kSparseChunkCrc32) blocks += chunk_blocks;
    offset += total;
  }
  return blocks <= total_blocks;
}

// The image as libsparse sees it. A file that starts like a sparse image
// must be one: the library's automatic import would take a damaged one as
// raw data and have its bytes written over the partition. A raw file whose
// length is not a whole number of blocks is taken as one data run in an
// image rounded up to the next block: imported as it stands, its pieces
// would announce a length their chunks do not cover, and a device refuses
// them.
sparse_file* ImportImage(int fd, int64_t size) {
  if (HasSparseMagic(fd)) {
    if (!SparseLayoutIsSound(fd, size)) return nullptr;
    return sparse_file_import(fd, true, false);
  }
  if (size % kRawBlockSize == 0) return sparse_file_import_auto(fd, false, false);
  const int64_t rounded = (size / kRawBlockSize + 1) * kRawBlockSize;
  sparse_file* whole = sparse_file_new(kRawBlockSize, rounded);
  if (whole == nullptr) return nullptr;
  if (sparse_file_add_fd(whole, fd, 0, static_cast<unsigned int>(size), 0) != 0) {
    sparse_file_destroy(whole);
    return nullptr;
  }
  return whole;
}

int LoadSparse(int fd, int64_t size, int64_t limit, ImageBuffer* buffer) {
  sparse_file* whole = ImportImage(fd, size);
  if (whole == nullptr) FatalError("cannot sparse read file\n");

  const int64_t block_size = sparse_file_block_size(whole);
  if (limit < block_size + kPieceHeaderMargin) FatalError("Failed to resparse\n");
  const auto max_len = static_cast<unsigned int>(limit);

  const int count = sparse_file_resparse(whole, max_len, nullptr, 0);
  // No piece at all would flash nothing and still report success.
  if (count < 1) FatalError("Failed to resparse\n");
  std::unique_ptr<sparse_file*[]> pieces(
      new (std::nothrow) sparse_file*[static_cast<size_t>(count) + 1]());
  if (pieces == nullptr) FatalError("Failed to allocate sparse file array\n");
  // A second split that yields another number of pieces than the count has
  // dropped or lost part of the image.
  if (sparse_file_resparse(whole, max_len, pieces.get(), count) != count) {
    FatalError("Failed to resparse\n");
  }
  // Some small limits make libsparse emit pieces it cannot write afterwards;
  // finding that now keeps a broken piece from reaching the device.
  for (int i = 0; i < count; ++i) {
    const int64_t length =
        pieces[i] != nullptr ? sparse_file_len(pieces[i], true, false) : -1;
    if (length <= 0 || length > limit) FatalError("Failed to resparse\n");
  }
  buffer->SetSparse(fd, whole, std::move(pieces), count);
  return 0;
}

int LoadPlain(int fd, uint32_t size, ImageBuffer* buffer) {
  if (size == 0) {
    buffer->SetPlain(nullptr, 0, 0);
    ::close(fd);
    return 0;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return -1;
  // Read once, front to back: the kernel may read ahead and drop what was
  // sent.
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  buffer->SetPlain(mapped, size, size);
  ::close(fd);
  return 0;
}

// Whether a transport failure closed the handle since `mark` was taken.
struct CloseMark {
  uint64_t closed_before = State().handles_closed;
  bool HandleClosed() const { return State().handles_closed != closed_before; }
};

}  // namespace

ImageBuffer::~ImageBuffer() {
  if (pieces_ != nullptr) {
    for (int i = 0; i < piece_count_; ++i) {
      if (pieces_[i] != nullptr) sparse_file_destroy(pieces_[i]);
    }
  }
  if (whole_ != nullptr) sparse_file_destroy(whole_);
  if (fd_ >= 0) ::close(fd_);
  if (mapped_length_ > 0) ::munmap(const_cast<void*>(data_), mapped_length_);
}

void ImageBuffer::SetPlain(const void* data, uint32_t size, size_t mapped_length) {
  type_ = ImageType::kPlain;
  data_ = data;
  size_ = size;
  mapped_length_ = mapped_length;
}

void ImageBuffer::SetSparse(int fd, sparse_file* whole,
                            std::unique_ptr<sparse_file*[]> pieces, int count) {
  type_ = ImageType::kSparse;
  fd_ = fd;
  whole_ = whole;
  pieces_ = std::move(pieces);
  piece_count_ = count;
}

uint32_t ParseDownloadLimit(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The digits must follow the sign directly.
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(p, &end, 0);
  if (errno == ERANGE || magnitude > kMaxImageSize) return 0xFFFFFFFFu;
  const auto value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

int64_t DownloadLimit(UsbHandle* handle, int64_t file_size) {
  ClientState& state = State();
  if (state.download_limit < 0) {
    char response[kMaxCommandLength + 1];
    if (GetVar(handle, response, "%s", "max-download-size") != 0) {
      state.download_limit = 0;
    } else {
      const uint32_t limit = ParseDownloadLimit(response);
      if (limit != 0) {
        std::fprintf(state.console_err,
                     "target reported max download size of %lld bytes\n",
                     static_cast<long long>(limit));
      }
      state.download_limit = limit;
    }
  }
  if (state.download_limit <= 0) return 0;
  return file_size > state.download_limit ? state.download_limit : 0;
}

int LoadImageBuffer(UsbHandle* handle, int fd, ImageBuffer* buffer) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kMaxImageSize) {
    return -1;
  }
  const int64_t limit = DownloadLimit(handle, status.st_size);
  if (limit != 0) return LoadSparse(fd, status.st_size, limit, buffer);
  return LoadPlain(fd, static_cast<uint32_t>(status.st_size), buffer);
}

void QueueFlashBuffer(const char* partition, const ImageBuffer& buffer) {
  if (buffer.type() == ImageType::kPlain) {
    FastbootAction* download = AppendAction(ActionKind::kDownload, "%s", "");
    download->data = buffer.data();
    download->size = buffer.size();
    download->message = MakeActionMessage("sending '%s' (%d KB)", partition,
                                          static_cast<int>(buffer.size() / 1024));
    FastbootAction* flash = AppendAction(ActionKind::kCommand, "flash:%s", partition);
    flash->message = MakeActionMessage("writing '%s'", partition);
    return;
  }
  for (sparse_file* const* piece = buffer.pieces(); *piece != nullptr; ++piece) {
    const int64_t length = sparse_file_len(*piece, true, false);
    FastbootAction* download = AppendAction(ActionKind::kSparseDownload, "%s", "");
    download->data = *piece;
    download->message = MakeActionMessage("sending sparse '%s' (%d KB)", partition,
                                          static_cast<int>(length / 1024));
    FastbootAction* flash = AppendAction(ActionKind::kCommand, "flash:%s", partition);
    flash->message = MakeActionMessage("writing '%s'", partition);
  }
}

int FlashImage(UsbHandle* handle, const char* partition, const char* path,
               platform::WindowHandle window, int port) {
  ClientState& state = State();
  const std::string file = platform::MapPath(path);
  struct stat status {};
  const int64_t size = ::stat(file.c_str(), &status) == 0 ? status.st_size : 0;
  state.progress.station_window = window;
  state.progress.port_index = port;
  state.progress.image_size = static_cast<uint32_t>(size);
  state.progress.bytes_done = 0;

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FatalError("cannot open '%s'\n", path);
  const CloseMark mark;
  auto buffer = std::make_unique<ImageBuffer>();
  if (LoadImageBuffer(handle, fd, buffer.get()) != 0) {
    ::close(fd);
    FatalError("cannot load '%s'", path);
  }

  int result = -1;
  // A limit query that lost the device has freed the handle: nothing more
  // may be sent on it, and its text is already in FastbootErrorText.
  if (!mark.HandleClosed()) {
    QueueFlashBuffer(partition, *buffer);
    std::fputs("execute_queue\n", state.console_out);
    result = ExecuteQueue(handle);
  }

  state.download_limit = -1;
  ClearActionQueue();
  return result;
}

}  // namespace fastboot
