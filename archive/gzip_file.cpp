// GzipFile and UnGzipFile: zlib's raw deflate and inflate between a source
// file and a pending target, with the gzip header and trailer around them.
// GzipFile deflates chunks on several threads and joins them into one
// member, as parallel gzip tools do.
#include "archive/gzip_file.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/gzip_format.h"
#include "archive/result_codes.h"
#include "platform/byte_order.h"
#include "platform/env.h"

namespace crateling {
namespace {

void Say(const char* message) {
  std::fputs(message, stdout);
  std::fflush(stdout);
}

int Fail(int code, const char* message) {
  Say(message);
  return code;
}

voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  return static_cast<Memory*>(opaque)->Allocate(static_cast<size_t>(items) *
                                                size);
}

void ZFree(voidpf opaque, voidpf address) {
  static_cast<Memory*>(opaque)->Release(address);
}

// A z_stream whose work areas come from a Memory and are released with it.
class ZStream {
 public:
  explicit ZStream(Memory& memory) {
    z.zalloc = ZAlloc;
    z.zfree = ZFree;
    z.opaque = &memory;
  }
  ~ZStream() {
    if (deflating_) deflateEnd(&z);
    if (inflating_) inflateEnd(&z);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  bool InitDeflate() {
    deflating_ = deflateInit2(&z, gzip::kLevel, Z_DEFLATED,
                              gzip::kRawWindowBits, gzip::kMemLevel,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    return deflating_;
  }
  bool InitInflate() {
    inflating_ = inflateInit2(&z, gzip::kRawWindowBits) == Z_OK;
    return inflating_;
  }

  z_stream z{};

 private:
  bool deflating_ = false;
  bool inflating_ = false;
};

// The source of UnGzipFile, read a block at a time; the header parser takes
// bytes one by one, inflate takes whatever the block holds.
class Input {
 public:
  Input(int fd, uint8_t* block, size_t capacity)
      : fd_(fd), block_(block), capacity_(capacity) {}

  // Makes unread bytes available when there are none; false at the end of
  // the file or on a read error (then failed() is true).
  bool Fill() {
    if (pos_ < end_) return true;
    long long n = ReadFull(fd_, block_, capacity_);
    if (n < 0) failed_ = true;
    pos_ = 0;
    end_ = n > 0 ? static_cast<size_t>(n) : 0;
    return end_ > 0;
  }
  bool Byte(uint8_t* byte) {
    if (!Fill()) return false;
    *byte = block_[pos_++];
    return true;
  }
  uint8_t* data() const { return block_ + pos_; }
  size_t available() const { return end_ - pos_; }
  void Consume(size_t count) { pos_ += count; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  uint8_t* block_;
  size_t capacity_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};

int EndedEarly(const Input& in) {
  if (in.failed()) return kUnGzipNoSource;
  return Fail(kUnGzipDamaged, "unexpected end of file\n");
}

// Reads the member header up to the first byte of the deflate stream,
// honouring the optional fields its flags announce. kOk or a failure code.
int ReadHeader(Input& in) {
  uLong crc = crc32(0L, Z_NULL, 0);
  uint8_t byte = 0;
  auto next = [&]() {
    if (!in.Byte(&byte)) return false;
    crc = crc32(crc, &byte, 1);
    return true;
  };
  uint8_t flags = 0;
  for (size_t i = 0; i < gzip::kHeaderSize; ++i) {
    if (!next()) return EndedEarly(in);
    bool foreign = (i == 0 && byte != gzip::kId1) ||
                   (i == 1 && byte != gzip::kId2) ||
                   (i == 2 && byte != gzip::kMethodDeflate) ||
                   (i == 3 && (byte & gzip::kFlagReserved) != 0);
    if (foreign) return Fail(kUnGzipNotGzip, "not in gzip format\n");
    if (i == 3) flags = byte;
  }
  if (flags & gzip::kFlagExtra) {
    uint8_t size[2];
    if (!next()) return EndedEarly(in);
    size[0] = byte;
    if (!next()) return EndedEarly(in);
    size[1] = byte;
    const unsigned length = platform::GetLe16(size);
    for (unsigned i = 0; i < length; ++i) {
      if (!next()) return EndedEarly(in);
    }
  }
  for (uint8_t field : {gzip::kFlagName, gzip::kFlagComment}) {
    if ((flags & field) == 0) continue;
    do {
      if (!next()) return EndedEarly(in);
    } while (byte != 0);
  }
  if (flags & gzip::kFlagHeaderCrc) {
    uint8_t stored[2];
    if (!in.Byte(&stored[0]) || !in.Byte(&stored[1])) return EndedEarly(in);
    if (platform::GetLe16(stored) != (crc & 0xFFFF)) {
      return Fail(kUnGzipDamaged, "invalid compressed data--header crc error\n");
    }
  }
  return kOk;
}

// Room after a chunk's deflateBound for the empty stored block a sync
// flush ends with.
constexpr size_t kFlushMargin = 64;
// Deflate's window: what a chunk may refer back to in the chunk before.
constexpr size_t kDictionarySize = size_t{32} << 10;
// Each input slot holds the previous chunk's last 32 KiB, then the chunk.
constexpr size_t kChunkInputSize = kDictionarySize + kGzipChunkSize;

struct Chunk {
  uint8_t* in = nullptr;  // kDictionarySize bytes of dictionary, then the data
  uint8_t* out = nullptr;
  size_t dictionary = 0;  // bytes of dictionary, at the end of their area
  size_t size = 0;        // bytes of data
  size_t out_size = 0;
  uLong crc = 0;
  bool last = false;
  bool done = false;  // compressed (guarded by the ring's mutex)
  bool ok = false;
};

// Deflates one chunk as a piece of the whole stream: primed with the end of
// the chunk before, ended on a byte boundary, or ending the stream.
void Compress(Chunk& chunk, size_t out_capacity, z_stream& z) {
  chunk.ok = false;
  if (deflateReset(&z) != Z_OK) return;
  if (chunk.dictionary > 0 &&
      deflateSetDictionary(&z, chunk.in + kDictionarySize - chunk.dictionary,
                           static_cast<uInt>(chunk.dictionary)) != Z_OK) {
    return;
  }
  uint8_t* data = chunk.in + kDictionarySize;
  z.next_in = data;
  z.avail_in = static_cast<uInt>(chunk.size);
  z.next_out = chunk.out;
  z.avail_out = static_cast<uInt>(out_capacity);
  const int rc = deflate(&z, chunk.last ? Z_FINISH : Z_SYNC_FLUSH);
  // Output room left over means the flush is complete.
  chunk.ok = chunk.last ? rc == Z_STREAM_END
                        : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  chunk.out_size = out_capacity - z.avail_out;
  chunk.crc = crc32_z(crc32(0L, Z_NULL, 0), data, chunk.size);
}

// The chunks in flight: read in order into free slots, compressed by any
// thread, written in order. Four slots per thread keep every thread busy
// while the writer waits for the oldest chunk; memory stays at that many
// chunks whatever the file size.
class ChunkRing {
 public:
  static size_t SlotsFor(unsigned threads) { return 4 * size_t{threads} + 2; }

  // `in` holds SlotsFor(threads) input slots of kChunkInputSize bytes, `out`
  // as many output slots of `out_capacity` bytes; both outlive the ring.
  ChunkRing(unsigned threads, uint8_t* in, uint8_t* out, size_t out_capacity)
      : chunks_(SlotsFor(threads)), out_capacity_(out_capacity) {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      chunks_[i].in = in + i * kChunkInputSize;
      chunks_[i].out = out + i * out_capacity;
    }
  }
  ~ChunkRing() { StopHelpers(); }
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  // With more than one stream, one helper thread per stream compresses
  // while the calling thread only reads and writes, so that neither waits
  // for the other. With one stream, or when no thread can be started, the
  // calling thread compresses too. A helper that cannot be started leaves
  // its share to the others.
  void StartHelpers(std::vector<std::unique_ptr<ZStream>>& streams) {
    if (streams.size() < 2) return;
    for (size_t t = 0; t < streams.size(); ++t) {
      try {
        helpers_.emplace_back([this, z = &streams[t]->z] { Help(*z); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void StopHelpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
  }

  // Reads chunks into the free slots (none once the last chunk is read).
  // False on a read error.
  bool ReadAhead(int fd) {
    while (!read_all_ && read_ - written_ < chunks_.size()) {
      Chunk& chunk = chunks_[read_ % chunks_.size()];
      chunk.dictionary = 0;
      if (read_ > 0) {
        // The chunk before is still in its slot: slots are reused only once
        // written, and it is newer than the oldest one not yet written.
        const Chunk& before = chunks_[(read_ - 1) % chunks_.size()];
        chunk.dictionary = std::min(kDictionarySize, before.size);
        std::memcpy(chunk.in + kDictionarySize - chunk.dictionary,
                    before.in + kDictionarySize + before.size - chunk.dictionary,
                    chunk.dictionary);
      }
      const long long n = ReadFull(fd, chunk.in + kDictionarySize, kGzipChunkSize);
      if (n < 0) return false;
      chunk.size = static_cast<size_t>(n);
      // Only the end of the file gives a short read; a file whose size is a
      // multiple of the chunk size ends with an empty chunk.
      chunk.last = chunk.size < kGzipChunkSize;
      read_all_ = chunk.last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chunk.done = false;
        ++read_;
      }
      work_.notify_one();
    }
    return true;
  }

  // The oldest chunk not yet written once it is compressed, waiting for the
  // helpers when there are any. Without helpers, this thread compresses the
  // oldest chunk itself with `own` first.
  const Chunk* NextToWrite(z_stream& own) {
    std::unique_lock<std::mutex> lock(mutex_);
    Chunk& oldest = chunks_[written_ % chunks_.size()];
    if (oldest.done) return &oldest;
    if (helpers_.empty() && taken_ < read_) {
      CompressTaken(lock, own);
      return nullptr;
    }
    done_.wait(lock, [&] { return oldest.done; });
    return &oldest;
  }

  void Written() { ++written_; }

 private:
  void Help(z_stream& z) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || taken_ < read_; });
      if (stopping_) return;
      CompressTaken(lock, z);
    }
  }

  // Takes the next waiting chunk and compresses it with the lock released.
  void CompressTaken(std::unique_lock<std::mutex>& lock, z_stream& z) {
    Chunk& chunk = chunks_[taken_++ % chunks_.size()];
    lock.unlock();
    Compress(chunk, out_capacity_, z);
    lock.lock();
    chunk.done = true;
    done_.notify_all();
  }

  std::vector<Chunk> chunks_;
  size_t out_capacity_ = 0;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable work_;  // a chunk waits, or stopping
  std::condition_variable done_;  // a chunk is compressed
  bool stopping_ = false;
  // Chunk counts since the start; read_ and taken_ are guarded by mutex_,
  // written_ and read_all_ belong to the calling thread.
  uint64_t read_ = 0;
  uint64_t taken_ = 0;
  uint64_t written_ = 0;
  bool read_all_ = false;
};

}  // namespace

unsigned GzipThreads(const GzipOptions& options) {
  unsigned threads = options.threads;
  if (threads == 0) {
    if (const char* text = std::getenv(kGzipThreadsVariable)) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(text, &end, 10);
      if (end != text && *end == '\0' && value > 0) {
        threads = static_cast<unsigned>(std::min<unsigned long>(value, kGzipMaxThreads));
      }
    }
  }
  if (threads == 0) {
    cpu_set_t cpus;
    threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                  ? static_cast<unsigned>(CPU_COUNT(&cpus))
                  : std::thread::hardware_concurrency();
  }
  return std::clamp(threads, 1u, kGzipMaxThreads);
}

int GzipFile(const char* source_path, const char* target_path, Memory& memory,
             const GzipOptions& options) {
  if (source_path == nullptr) return kGzipNoSource;
  const std::string source = platform::MapPath(source_path);
  if (!Exists(source)) return kGzipNoSource;
  UniqueFd in = OpenForReading(source);
  if (!in.valid()) return kGzipSourceUnreadable;

  const unsigned threads = GzipThreads(options);
  const size_t slots = ChunkRing::SlotsFor(threads);
  Block in_blocks(memory, slots * kChunkInputSize);
  if (in_blocks.data() == nullptr) {
    return Fail(kGzipNoMemory, "malloc SourceBuffer failed\n");
  }
  std::vector<std::unique_ptr<ZStream>> streams;
  for (unsigned t = 0; t < threads; ++t) {
    streams.push_back(std::make_unique<ZStream>(memory));
  }
  // zlib's bound for a stream not yet set up holds for any settings; the
  // streams are set up only after the two blocks, which come first.
  const size_t out_capacity = deflateBound(&streams[0]->z, kGzipChunkSize) + kFlushMargin;
  Block out_blocks(memory, slots * out_capacity);
  if (out_blocks.data() == nullptr) {
    return Fail(kGzipNoMemory, "malloc TargetBuffer failed\n");
  }
  for (auto& stream : streams) {
    if (!stream->InitDeflate()) return kGzipNoMemory;
  }

  auto target_failed = [] {
    return Fail(kGzipTargetFailed, "open output file failed\n");
  };
  PendingFile out;
  if (target_path == nullptr || !out.Create(platform::MapPath(target_path))) {
    return target_failed();
  }
  if (!WriteAll(out.fd(), gzip::kFixedHeader, gzip::kHeaderSize)) return target_failed();

  // The helpers compress; this thread reads ahead and writes in order. The
  // ring goes first on every way out, so its helpers stop before the
  // buffers and streams they use.
  ChunkRing ring(threads, in_blocks.data(), out_blocks.data(), out_capacity);
  ring.StartHelpers(streams);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t length = 0;
  for (;;) {
    if (!ring.ReadAhead(in.get())) return kGzipSourceUnreadable;
    const Chunk* chunk = ring.NextToWrite(streams[0]->z);
    if (chunk == nullptr) continue;  // it compressed one
    if (!chunk->ok) return kGzipNoMemory;
    if (!WriteAll(out.fd(), chunk->out, chunk->out_size)) return target_failed();
    crc = crc32_combine(crc, chunk->crc, static_cast<z_off_t>(chunk->size));
    length += chunk->size;
    const bool last = chunk->last;
    ring.Written();
    if (last) break;
  }
  ring.StopHelpers();

  uint8_t trailer[gzip::kTrailerSize];
  platform::PutLe(trailer, static_cast<uint32_t>(crc), 4);
  platform::PutLe(trailer + 4, static_cast<uint32_t>(length), 4);
  if (!WriteAll(out.fd(), trailer, sizeof trailer) || !out.Commit()) {
    return target_failed();
  }
  return kOk;
}

int UnGzipFile(const char* source_path, const char* target_path,
               Memory& memory) {
  if (source_path == nullptr) return kUnGzipNoSource;
  UniqueFd source = OpenForReading(platform::MapPath(source_path));
  if (!source.valid()) return kUnGzipNoSource;

  Block in_block(memory, kGzipBlockSize);
  if (in_block.data() == nullptr) {
    return Fail(kUnGzipNoMemory, "malloc SourceBuffer failed\n");
  }
  Block out_block(memory, kGzipBlockSize);
  if (out_block.data() == nullptr) {
    return Fail(kUnGzipNoMemory, "malloc TargetBuffer failed\n");
  }
  ZStream stream(memory);
  if (!stream.InitInflate()) return kUnGzipNoMemory;

  Input in(source.get(), in_block.data(), kGzipBlockSize);
  if (int rc = ReadHeader(in); rc != kOk) return rc;

  PendingFile out;
  if (target_path == nullptr || !out.Create(platform::MapPath(target_path))) {
    return kUnGzipTargetFailed;
  }
  BufferedWriter writer(out.fd(), out_block.data(), kGzipBlockSize);

  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t length = 0;
  z_stream& z = stream.z;
  for (;;) {
    if (!in.Fill()) return EndedEarly(in);
    size_t room_size = 0;
    uint8_t* room = writer.Room(&room_size);
    if (room == nullptr) return kUnGzipTargetFailed;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.available());
    z.next_out = room;
    z.avail_out = static_cast<uInt>(room_size);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = room_size - z.avail_out;
    crc = crc32_z(crc, room, produced);
    length += produced;
    writer.Commit(produced);
    in.Consume(in.available() - z.avail_in);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return kUnGzipNoMemory;
    // With input and output room given, anything but progress is bad data.
    if (rc != Z_OK) {
      return Fail(kUnGzipDamaged, "invalid compressed data--format violated\n");
    }
  }

  uint8_t trailer[gzip::kTrailerSize];
  for (uint8_t& byte : trailer) {
    if (!in.Byte(&byte)) return EndedEarly(in);
  }
  auto stored = [&](int offset) { return platform::GetLe32(trailer + offset); };
  if (stored(0) != static_cast<uint32_t>(crc)) {
    return Fail(kUnGzipDamaged, "invalid compressed data--crc error\n");
  }
  if (stored(4) != static_cast<uint32_t>(length)) {
    return Fail(kUnGzipDamaged, "invalid compressed data--length error\n");
  }
  if (!writer.Flush() || !out.Commit()) return kUnGzipTargetFailed;
  return kOk;
}

}  // namespace crateling
