// Image flashing: the image file mapped once per flash and guarded against
// changes, a plain image sent from that mapping or sparse pieces built from
// it on a thread while earlier pieces travel, the device's download limit,
// and queueing and running the downloads and flash commands of one image.
#include "fastboot/flash_image.h"

#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "fastboot/client_state.h"
#include "fastboot/command_queue.h"
#include "fastboot/protocol.h"
#include "fastboot/protocol_constants.h"
#include "platform/byte_order.h"

namespace fastboot {
namespace {

// A limit that does not hold one block and the headers around it is
// refused; the headers of a piece stay far below this margin.
inline constexpr int64_t kPieceHeaderMargin = 1024;
// The largest partition a sparse image may describe. Terminals hold a few
// tens of GiB; a header that claims more is damaged or hostile, and its
// fill chunks would have the terminal write for days.
inline constexpr uint64_t kMaxExpandedSize = uint64_t{1} << 40;
// The block size of the pieces of a raw image.
inline constexpr int64_t kRawBlockSize = 4096;

// Whether the file starts like an Android sparse image.
bool HasSparseMagic(int fd) {
  uint8_t head[4] = {};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return false;
  }
  return platform::GetLe32(head) == kSparseMagic;
}

using platform::GetLe16;
using platform::GetLe32;

// Whether the sparse image in `fd` is laid out as the format demands, and
// its block size: a usable block size, every chunk header and every byte of
// chunk data inside the file, known chunk types with the payload their type
// has. Pieces are built from this layout, so a damaged image is refused
// before anything goes out.
bool SparseLayoutIsSound(int fd, int64_t file_size, uint32_t* block_size_out) {
  uint8_t head[kSparseFileHeaderSize];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  //   magic u32 | major u16 | minor u16 | file_hdr_sz u16 | chunk_hdr_sz u16 |
  //   blk_sz u32 | total_blks u32 | total_chunks u32 | image_checksum u32
  const uint16_t major = GetLe16(head + 4);
  const uint16_t file_header = GetLe16(head + 8);
  const uint16_t chunk_header = GetLe16(head + 10);
  const uint32_t block_size = GetLe32(head + 12);
  const uint32_t total_blocks = GetLe32(head + 16);
  const uint32_t total_chunks = GetLe32(head + 20);
  if (major != 1 || file_header < kSparseFileHeaderSize ||
      chunk_header < kSparseChunkHeaderSize || block_size == 0 || block_size % 4 != 0 ||
      uint64_t{total_blocks} * block_size > kMaxExpandedSize) {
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
    const uint16_t type = GetLe16(chunk);
    const uint32_t chunk_blocks = GetLe32(chunk + 4);
    const uint32_t total = GetLe32(chunk + 8);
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
  *block_size_out = block_size;
  return blocks <= total_blocks;
}

// The guard against a file that shrinks under its mapping. Reading a mapped
// page past the new end of a truncated file raises SIGBUS; the handler puts
// zeros in place of the rest of that mapping, notes the hit and lets the
// read go on, and the download that carried the zeros then fails on the
// change. A read of such a page by the kernel (a socket write straight from
// the mapping) fails that write with EFAULT instead, and the download fails
// on the change just the same. Faults anywhere else go to the handler that
// was there before, or end the process as they would have.
constexpr int kGuardSlots = 8;
struct GuardSlot {
  std::atomic<uintptr_t> begin{0};  // 0: free; 1: being filled
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> hit{false};
};
GuardSlot g_guards[kGuardSlots];
struct sigaction g_previous_bus_action;
uintptr_t g_page_size = 4096;

void OnBusError(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code == BUS_ADRERR) {
    for (GuardSlot& slot : g_guards) {
      const uintptr_t begin = slot.begin.load();
      const uintptr_t end = slot.end.load();
      if (begin <= 1 || address < begin || address >= end) continue;
      const uintptr_t page = address & ~(g_page_size - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        slot.hit.store(true);
        errno = saved_errno;
        return;
      }
    }
  }
  const struct sigaction& previous = g_previous_bus_action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal_number, info, context);
  } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
  } else {
    // The fault repeats on return and ends the process as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
  }
  errno = saved_errno;
}

void InstallBusGuard() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_bus_action);
  });
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What the piece builder tells the flash when it stops short.
inline constexpr const char* kFailedToResparse = "Failed to resparse\n";
inline constexpr const char* kChangedWhileMaking = "changed";

}  // namespace

// The image file, open and mapped read-only once for the whole flash, with
// the guard over the mapping and the file's status at load.
class ImageSource {
 public:
  ~ImageSource() {
    if (slot_ != nullptr) {
      slot_->end.store(0);
      slot_->begin.store(0);
    }
    if (mapped_ > 0) ::munmap(const_cast<uint8_t*>(base_), mapped_);
    ::close(fd_);
  }

  // Takes `fd` on success; null when it cannot be mapped or guarded.
  static std::unique_ptr<ImageSource> Map(int fd, uint64_t size) {
    auto source = std::unique_ptr<ImageSource>(new (std::nothrow) ImageSource());
    if (source == nullptr || ::fstat(fd, &source->status_) != 0) return nullptr;
    source->size_ = size;
    if (size > 0) {
      InstallBusGuard();
      for (GuardSlot& slot : g_guards) {
        uintptr_t free = 0;
        if (slot.begin.compare_exchange_strong(free, 1)) {
          source->slot_ = &slot;
          break;
        }
      }
      if (source->slot_ == nullptr) return nullptr;
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped == MAP_FAILED) return nullptr;
      source->base_ = static_cast<const uint8_t*>(mapped);
      source->mapped_ = (size + g_page_size - 1) & ~(g_page_size - 1);
      // Read once, front to back: the kernel may read ahead and drop what
      // was sent.
      ::madvise(mapped, source->mapped_, MADV_SEQUENTIAL);
      source->slot_->hit.store(false);
      source->slot_->end.store(reinterpret_cast<uintptr_t>(mapped) + source->mapped_);
      source->slot_->begin.store(reinterpret_cast<uintptr_t>(mapped));
    }
    source->fd_ = fd;
    return source;
  }

  const uint8_t* data() const { return base_; }
  uint64_t size() const { return size_; }

  // Whether the file shrank under the mapping, or its size or modification
  // time is no longer what it was at load.
  bool Changed() const {
    if (slot_ != nullptr && slot_->hit.load()) return true;
    struct stat now {};
    return ::fstat(fd_, &now) != 0 || !SameFile(now, status_);
  }

 private:
  ImageSource() = default;
  int fd_ = -1;
  const uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  size_t mapped_ = 0;
  GuardSlot* slot_ = nullptr;
  struct stat status_ {};
};

namespace {

// One run of blocks the scan found: data in the mapping, or one repeated
// 32-bit value.
struct BlockRun {
  bool fill = false;
  uint64_t block = 0;   // the first block
  uint64_t blocks = 0;
  uint32_t value = 0;   // fill
  const uint8_t* data = nullptr;  // data: its first byte in the mapping
  uint64_t bytes = 0;   // data: its bytes in the file (the last block may be short)
};

// A long data run is handed over in parts, so that a piece can go out
// before the end of a large run of data has been scanned.
inline constexpr uint64_t kRunBytes = 8u << 20;
// How often a scan looks whether the flash has ended (64 MiB of blocks).
inline constexpr uint64_t kStopCheckBlocks = 16384;
// The most the first piece holds.
inline constexpr int64_t kFirstPieceBytes = 16 << 20;
// Pieces made ahead of the one being sent: enough to keep the link busy,
// few enough that the bookkeeping of a fragmented image stays small.
inline constexpr size_t kPiecesAhead = 2;

// Whether the whole block repeats its first 32-bit word. Data blocks
// almost always differ within the first cache line, so a scan reads little
// of them.
bool IsFillBlock(const uint8_t* block, size_t block_size, uint32_t value) {
  const uint64_t pattern = value | static_cast<uint64_t>(value) << 32;
  for (size_t at = 0; at < block_size; at += 64) {
    uint64_t words[8];
    std::memcpy(words, block + at, sizeof words);
    uint64_t differs = 0;
    for (uint64_t word : words) differs |= word ^ pattern;
    if (differs != 0) return false;
  }
  return true;
}

}  // namespace

// Makes the sparse pieces of one image on a thread of its own: scans the
// mapped file for runs of data and of repeated values (a raw image block by
// block, a sparse image chunk by chunk) and packs them in order into pieces
// whose sparse form (header, chunks, don't-care gaps, no CRC) fits the
// limit. Data chunks point into the mapping; nothing of the image is
// copied.
class PieceBuilder {
 public:
  PieceBuilder(const ImageSource& source, bool sparse_input, int64_t limit)
      : base_(source.data()), size_(source.size()), sparse_input_(sparse_input),
        limit_(limit) {}
  ~PieceBuilder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      stopping_.store(true);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (sparse_file* piece : ready_) sparse_file_destroy(piece);
    if (piece_ != nullptr) sparse_file_destroy(piece_);
  }
  PieceBuilder(const PieceBuilder&) = delete;
  PieceBuilder& operator=(const PieceBuilder&) = delete;

  void Start() { thread_ = std::thread([this] { Run(); }); }

  // The next piece (the caller owns it), or null at the end or after a
  // failure, whose text goes to `failure`.
  sparse_file* Next(std::string* failure) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
    if (!ready_.empty()) {
      sparse_file* piece = ready_.front();
      ready_.pop_front();
      changed_.notify_all();
      return piece;
    }
    *failure = failure_;
    return nullptr;
  }

  // Whether no piece follows the ones handed out, waiting until one is
  // made or the scan has ended.
  bool Exhausted() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
    return ready_.empty();
  }

 private:
  void Run() {
    const bool scanned = sparse_input_ ? ScanSparse() : ScanRaw();
    // The last piece; an image of nothing but don't-care blocks still
    // gets one, which leaves the partition as it is.
    if (scanned && (piece_ != nullptr || pieces_made_ == 0)) {
      if (piece_ != nullptr || OpenPiece()) ClosePiece();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  bool Stopped() const { return stopping_.load(std::memory_order_relaxed); }

  bool Fail(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = text;
    return false;
  }

  bool ScanRaw() {
    block_size_ = kRawBlockSize;
    total_blocks_ = (size_ + block_size_ - 1) / block_size_;
    const uint64_t whole_blocks = size_ / block_size_;
    BlockRun run;
    bool open = false;
    for (uint64_t block = 0; block < total_blocks_; ++block) {
      // A long run of one value is one run: look for the end of the flash
      // now and then.
      if (block % kStopCheckBlocks == 0 && Stopped()) return false;
      const uint8_t* bytes = base_ + block * block_size_;
      const uint64_t length = block < whole_blocks ? block_size_ : size_ % block_size_;
      uint32_t value = 0;
      std::memcpy(&value, bytes, sizeof value);
      // A short last block is data: its padding is no part of the file.
      const bool fill = length == block_size_ && IsFillBlock(bytes, block_size_, value);
      if (open && run.fill == fill && (!fill || run.value == value) &&
          (fill || run.bytes < kRunBytes)) {
        ++run.blocks;
        run.bytes += fill ? 0 : length;
        continue;
      }
      if (open && !Emit(run)) return false;
      run = BlockRun{fill, block, 1, value, fill ? nullptr : bytes, fill ? 0 : length};
      open = true;
    }
    return !open || Emit(run);
  }

  bool ScanSparse() {
    // The layout was checked at load; a file that no longer matches it has
    // been changed since.
    const uint8_t* head = base_;
    const uint16_t file_header = GetLe16(head + 8);
    const uint16_t chunk_header = GetLe16(head + 10);
    block_size_ = GetLe32(head + 12);
    total_blocks_ = GetLe32(head + 16);
    const uint32_t total_chunks = GetLe32(head + 20);
    if (block_size_ == 0 || file_header < kSparseFileHeaderSize ||
        chunk_header < kSparseChunkHeaderSize) {
      return Fail(kChangedWhileMaking);
    }
    uint64_t offset = file_header;
    uint64_t block = 0;
    for (uint32_t i = 0; i < total_chunks; ++i) {
      if (offset + chunk_header > size_) return Fail(kChangedWhileMaking);
      const uint8_t* chunk = base_ + offset;
      const uint16_t type = GetLe16(chunk);
      const uint64_t blocks = GetLe32(chunk + 4);
      const uint64_t total = GetLe32(chunk + 8);
      if (total < chunk_header || offset + total > size_) return Fail(kChangedWhileMaking);
      const uint64_t payload = total - chunk_header;
      const uint8_t* body = chunk + chunk_header;
      bool ok = true;
      switch (type) {
        case kSparseChunkRaw: {
          if (payload != blocks * block_size_) return Fail(kChangedWhileMaking);
          // In parts, as a raw image's runs.
          const uint64_t part_blocks = std::max<uint64_t>(1, kRunBytes / block_size_);
          for (uint64_t done = 0; ok && done < blocks; done += part_blocks) {
            const uint64_t count = std::min(part_blocks, blocks - done);
            ok = Emit(BlockRun{false, block + done, count, 0, body + done * block_size_,
                          count * block_size_});
          }
          break;
        }
        case kSparseChunkFill:
          if (payload != 4) return Fail(kChangedWhileMaking);
          if (blocks > 0) ok = Emit(BlockRun{true, block, blocks, GetLe32(body), nullptr, 0});
          break;
        case kSparseChunkDontCare:
          if (payload != 0) return Fail(kChangedWhileMaking);
          break;
        case kSparseChunkCrc32:
          if (payload != 4) return Fail(kChangedWhileMaking);
          break;
        default:
          return Fail(kChangedWhileMaking);
      }
      if (!ok) return false;
      if (type != kSparseChunkCrc32) block += blocks;
      if (block > total_blocks_) return Fail(kChangedWhileMaking);
      offset += total;
    }
    return true;
  }

  bool OpenPiece() {
    piece_ = sparse_file_new(static_cast<unsigned int>(block_size_),
                             static_cast<int64_t>(total_blocks_ * block_size_));
    if (piece_ == nullptr) return Fail(kFailedToResparse);
    // The header and the don't-care chunk that may end the piece.
    length_ = kSparseFileHeaderSize + kSparseChunkHeaderSize;
    // The first piece is kept small, so that the link starts working
    // while the rest of the image is still being scanned.
    piece_limit_ = pieces_made_ == 0 ? std::min(limit_, kFirstPieceBytes) : limit_;
    next_block_ = 0;
    chunks_ = 0;
    return true;
  }

  bool ClosePiece() {
    const int64_t length = sparse_file_len(piece_, true, false);
    if (length <= 0 || length > limit_) return Fail(kFailedToResparse);
    sparse_file* piece = piece_;
    piece_ = nullptr;
    ++pieces_made_;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_.size() < kPiecesAhead || stop_; });
    if (stop_) {
      sparse_file_destroy(piece);
      return false;
    }
    ready_.push_back(piece);
    changed_.notify_all();
    return true;
  }

  // Adds `run` to the pieces, closing each piece the run fills.
  bool Emit(BlockRun run) {
    if (Stopped()) return false;
    // A call adds at most this many bytes: its length is an unsigned int.
    const uint64_t largest_blocks = (uint64_t{1} << 30) / block_size_;
    while (run.blocks > 0) {
      if (piece_ == nullptr && !OpenPiece()) return false;
      // A chunk that does not follow the previous one needs a don't-care
      // chunk before it.
      const int64_t gap = run.block != next_block_ ? kSparseChunkHeaderSize : 0;
      const int64_t room =
          piece_limit_ - length_ - gap - static_cast<int64_t>(kSparseChunkHeaderSize);
      uint64_t take = 0;
      if (run.fill) {
        take = room >= 4 ? std::min(run.blocks, largest_blocks) : 0;
      } else if (room > 0) {
        take = std::min({run.blocks, static_cast<uint64_t>(room) / block_size_, largest_blocks});
      }
      if (take == 0) {
        // The limit holds at least one block and its headers, so an empty
        // piece always takes something.
        if (chunks_ == 0) return Fail(kFailedToResparse);
        if (!ClosePiece()) return false;
        continue;
      }
      const auto block = static_cast<unsigned int>(run.block);
      int added;
      if (run.fill) {
        added = sparse_file_add_fill(piece_, run.value,
                                     static_cast<unsigned int>(take * block_size_), block);
        length_ += gap + kSparseChunkHeaderSize + 4;
      } else {
        const uint64_t bytes = take == run.blocks ? run.bytes : take * block_size_;
        added = sparse_file_add_data(piece_, const_cast<uint8_t*>(run.data),
                                     static_cast<unsigned int>(bytes), block);
        length_ += gap + kSparseChunkHeaderSize + static_cast<int64_t>(take * block_size_);
        run.data += bytes;
        run.bytes -= bytes;
      }
      if (added != 0) return Fail(kFailedToResparse);
      ++chunks_;
      run.block += take;
      run.blocks -= take;
      next_block_ = run.block;
    }
    return true;
  }

  const uint8_t* const base_;
  const uint64_t size_;
  const bool sparse_input_;
  const int64_t limit_;
  uint64_t block_size_ = kRawBlockSize;
  uint64_t total_blocks_ = 0;

  // The piece being filled, on the builder's thread only.
  sparse_file* piece_ = nullptr;
  int64_t length_ = 0;  // its sparse length so far, the closing chunk included
  int64_t piece_limit_ = 0;  // what it may hold
  uint64_t next_block_ = 0;
  int chunks_ = 0;
  int pieces_made_ = 0;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<sparse_file*> ready_;
  bool finished_ = false;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_, read without the lock
  std::string failure_;
};

// Feeds the mapped file to an ImageCheck on a thread of its own, so that
// the check runs beside the link rather than in front of it. The pages it
// reads are those the downloads read: the file is read from the disk once.
class CheckFeeder {
 public:
  CheckFeeder(const ImageSource& source, ImageCheck* check)
      : base_(source.data()), size_(source.size()), check_(check),
        thread_([this] { Run(); }) {}
  ~CheckFeeder() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  CheckFeeder(const CheckFeeder&) = delete;
  CheckFeeder& operator=(const CheckFeeder&) = delete;

  std::string Judge() {
    thread_.join();
    return check_->Judge();
  }

 private:
  // Small enough that a flash that ends early stops it soon.
  static constexpr uint64_t kStep = 1u << 20;

  void Run() {
    for (uint64_t at = 0; at < size_ && !stop_.load(std::memory_order_relaxed); at += kStep) {
      check_->Update(base_ + at, static_cast<size_t>(std::min(kStep, size_ - at)));
    }
  }

  const uint8_t* const base_;
  const uint64_t size_;
  ImageCheck* const check_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

namespace {

// The flash under way: what the queue's callbacks need of it.
struct ActiveFlash {
  ImageBuffer* buffer = nullptr;
  bool checked = false;  // the check's verdict has been taken
  std::string partition;
  std::string path;  // as the caller gave it
};

ActiveFlash& Active() {
  static ActiveFlash active;
  return active;
}

void SetChangedText(ClientState& state) {
  std::snprintf(state.FastbootErrorText, kErrorTextSize, "image file changed while flashing: %s",
                Active().path.c_str());
}

// The callback of every download of an image: a download whose file
// changed while it went out fails, so that its flash command is never sent.
int DownloadResult(FastbootAction* action, int status, const char* text) {
  ClientState& state = *action->state;
  ImageBuffer* buffer = Active().buffer;
  if (buffer != nullptr && buffer->Changed()) {
    SetChangedText(state);
    return ReportActionResult(action, -1, state.FastbootErrorText);
  }
  // The check judges the whole file before the flash command that would
  // complete the image on the terminal.
  if (status == 0 && buffer != nullptr && !Active().checked &&
      (buffer->type() == ImageType::kPlain || buffer->LastPiece())) {
    Active().checked = true;
    if (const std::string verdict = buffer->JudgeCheck(); !verdict.empty()) {
      std::snprintf(state.FastbootErrorText, kErrorTextSize, "%s", verdict.c_str());
      return ReportActionResult(action, -1, state.FastbootErrorText);
    }
  }
  return ReportActionResult(action, status, text);
}

int QueueNextPiece(ClientState& state, bool first);

// The callback of a sparse piece's flash command: once it succeeded, the
// next piece joins the queue behind it.
int PieceFlashResult(FastbootAction* action, int status, const char* text) {
  ClientState& state = *action->state;
  const int result = ReportActionResult(action, status, text);
  if (result != 0) return result;
  if (QueueNextPiece(state, false) != 0) {
    std::fprintf(state.console_err, "FAILED (%s)\n", state.FastbootErrorText);
    return -1;
  }
  return 0;
}

// Appends the next piece's download and flash command. 0, also when there
// is no piece left; -1 with the text set when the image changed.
int QueueNextPiece(ClientState& state, bool first) {
  ActiveFlash& active = Active();
  ImageBuffer& buffer = *active.buffer;
  sparse_file* piece = buffer.NextPiece();
  if (buffer.Changed() || buffer.Failure() == kChangedWhileMaking) {
    SetChangedText(state);
    return -1;
  }
  if (piece == nullptr) {
    // Ending the process: the check's thread must not run on into the
    // libraries' clean-up at exit.
    if (!buffer.Failure().empty() || first) buffer.StopCheck();
    if (!buffer.Failure().empty()) FatalError(state, "%s", buffer.Failure().c_str());
    // No piece at all would flash nothing and still report success.
    if (first) FatalError(state, "%s", kFailedToResparse);
    return 0;
  }
  const int64_t length = sparse_file_len(piece, true, false);
  FastbootAction* download = AppendAction(state, ActionKind::kSparseDownload, "%s", "");
  download->data = piece;
  download->callback = DownloadResult;
  download->message = MakeActionMessage(state, "sending sparse '%s' (%d KB)",
                                        active.partition.c_str(), static_cast<int>(length / 1024));
  FastbootAction* flash =
      AppendAction(state, ActionKind::kCommand, "flash:%s", active.partition.c_str());
  flash->callback = PieceFlashResult;
  flash->message = MakeActionMessage(state, "writing '%s'", active.partition.c_str());
  return 0;
}

}  // namespace

ImageBuffer::ImageBuffer() = default;

ImageBuffer::~ImageBuffer() {
  // The builder and the feeder read the mapping; the builder owns the
  // pieces not handed out yet.
  feeder_.reset();
  builder_.reset();
  if (current_ != nullptr) sparse_file_destroy(current_);
  source_.reset();
}

bool ImageBuffer::MapFile(int fd, uint64_t size) {
  source_ = ImageSource::Map(fd, size);
  return source_ != nullptr;
}

void ImageBuffer::SetPlain() {
  type_ = ImageType::kPlain;
  data_ = source_->data();
  size_ = static_cast<uint32_t>(source_->size());
}

void ImageBuffer::StartSparse(bool sparse_input, int64_t limit) {
  type_ = ImageType::kSparse;
  builder_ = std::make_unique<PieceBuilder>(*source_, sparse_input, limit);
  builder_->Start();
}

sparse_file* ImageBuffer::NextPiece() {
  if (builder_ == nullptr) return nullptr;
  if (current_ != nullptr) sparse_file_destroy(current_);
  current_ = builder_->Next(&failure_);
  return current_;
}

bool ImageBuffer::Changed() const { return source_ != nullptr && source_->Changed(); }

void ImageBuffer::StartCheck(ImageCheck* check) {
  if (check != nullptr && source_ != nullptr) {
    feeder_ = std::make_unique<CheckFeeder>(*source_, check);
  }
}

void ImageBuffer::StopCheck() { feeder_.reset(); }

std::string ImageBuffer::JudgeCheck() { return feeder_ ? feeder_->Judge() : std::string(); }

bool ImageBuffer::LastPiece() { return builder_ == nullptr || builder_->Exhausted(); }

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

int64_t DownloadLimit(ClientState& state, UsbHandle* handle, int64_t file_size) {
  if (state.download_limit < 0) {
    char response[kMaxCommandLength + 1];
    if (GetVar(state, handle, response, "%s", "max-download-size") != 0) {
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

int LoadImageBuffer(ClientState& state, UsbHandle* handle, int fd, ImageBuffer* buffer) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kMaxImageSize) {
    return -1;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  const int64_t limit = DownloadLimit(state, handle, status.st_size);
  if (limit == 0) {
    if (!buffer->MapFile(fd, size)) return -1;
    buffer->SetPlain();
    return 0;
  }
  // A file that starts like a sparse image must be one: taken as raw data,
  // a damaged one would have its bytes written over the partition.
  const bool sparse_input = HasSparseMagic(fd);
  uint32_t block_size = kRawBlockSize;
  if (sparse_input && !SparseLayoutIsSound(fd, status.st_size, &block_size)) {
    FatalError(state, "cannot sparse read file\n");
  }
  // A piece must hold one block and its headers.
  if (limit < block_size + kPieceHeaderMargin) FatalError(state, "%s", kFailedToResparse);
  if (!buffer->MapFile(fd, size)) return -1;
  buffer->StartSparse(sparse_input, limit);
  return 0;
}

int QueueFlashBuffer(ClientState& state, const char* partition, ImageBuffer& buffer) {
  Active().buffer = &buffer;
  Active().partition = partition;
  if (buffer.type() == ImageType::kSparse) return QueueNextPiece(state, true);
  FastbootAction* download = AppendAction(state, ActionKind::kDownload, "%s", "");
  download->data = buffer.data();
  download->size = buffer.size();
  download->callback = DownloadResult;
  download->message = MakeActionMessage(state, "sending '%s' (%d KB)", partition,
                                        static_cast<int>(buffer.size() / 1024));
  FastbootAction* flash = AppendAction(state, ActionKind::kCommand, "flash:%s", partition);
  flash->message = MakeActionMessage(state, "writing '%s'", partition);
  return 0;
}

int FlashImage(ClientState& state, UsbHandle* handle, const char* partition, const char* path,
               platform::WindowHandle window, int port, ImageCheck* check) {
  const std::string file = platform::MapPath(path);
  struct stat status {};
  const int64_t size = ::stat(file.c_str(), &status) == 0 ? status.st_size : 0;
  state.progress.station_window = window;
  state.progress.port_index = port;
  state.progress.image_size = static_cast<uint32_t>(size);
  state.progress.bytes_done = 0;

  // Not blocking: opening a FIFO for reading would wait for a writer for
  // ever; what is no regular file is refused by the load.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) FatalError(state, "cannot open '%s'\n", path);
  const CloseMark mark(state);
  auto buffer = std::make_unique<ImageBuffer>();
  if (LoadImageBuffer(state, handle, fd, buffer.get()) != 0) {
    ::close(fd);
    FatalError(state, "cannot load '%s'", path);
  }

  int result = -1;
  Active().path = path;
  buffer->StartCheck(check);
  // A limit query that lost the device has freed the handle: nothing more
  // may be sent on it, and its text is already in FastbootErrorText.
  if (!mark.HandleClosed() && QueueFlashBuffer(state, partition, *buffer) == 0) {
    std::fputs("execute_queue\n", state.console_out);
    result = ExecuteQueue(state, handle);
  }

  Active() = ActiveFlash{};
  state.download_limit = -1;
  ClearActionQueue(state);
  return result;
}

}  // namespace fastboot
