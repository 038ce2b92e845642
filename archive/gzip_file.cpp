// GzipFile and UnGzipFile: zlib's raw deflate and inflate between a source
// file and a pending target, with the gzip header and trailer around them.
#include "archive/gzip_file.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/gzip_format.h"
#include "archive/result_codes.h"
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

void PutLittleEndian32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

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
    if (!next()) return EndedEarly(in);
    unsigned length = byte;
    if (!next()) return EndedEarly(in);
    length |= unsigned{byte} << 8;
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
    if ((stored[0] | (unsigned{stored[1]} << 8)) != (crc & 0xFFFF)) {
      return Fail(kUnGzipDamaged, "invalid compressed data--header crc error\n");
    }
  }
  return kOk;
}

}  // namespace

int GzipFile(const char* source_path, const char* target_path,
             Memory& memory) {
  if (source_path == nullptr) return kGzipNoSource;
  const std::string source = platform::MapPath(source_path);
  if (!Exists(source)) return kGzipNoSource;
  UniqueFd in = OpenForReading(source);
  if (!in.valid()) return kGzipSourceUnreadable;

  Block in_block(memory, kGzipBlockSize);
  if (in_block.data() == nullptr) {
    return Fail(kGzipNoMemory, "malloc SourceBuffer failed\n");
  }
  Block out_block(memory, kGzipBlockSize);
  if (out_block.data() == nullptr) {
    return Fail(kGzipNoMemory, "malloc TargetBuffer failed\n");
  }
  ZStream stream(memory);
  if (!stream.InitDeflate()) return kGzipNoMemory;

  auto target_failed = [] {
    return Fail(kGzipTargetFailed, "open output file failed\n");
  };
  PendingFile out;
  if (target_path == nullptr || !out.Create(platform::MapPath(target_path))) {
    return target_failed();
  }
  BufferedWriter writer(out.fd(), out_block.data(), kGzipBlockSize);
  if (!writer.Append(gzip::kFixedHeader, gzip::kHeaderSize)) {
    return target_failed();
  }

  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t length = 0;
  z_stream& z = stream.z;
  for (bool finishing = false; !finishing;) {
    long long n = ReadFull(in.get(), in_block.data(), kGzipBlockSize);
    if (n < 0) return kGzipSourceUnreadable;
    // Only the end of the file gives a short block.
    finishing = static_cast<size_t>(n) < kGzipBlockSize;
    crc = crc32_z(crc, in_block.data(), static_cast<size_t>(n));
    length += static_cast<uint64_t>(n);
    z.next_in = in_block.data();
    z.avail_in = static_cast<uInt>(n);
    // Deflate until it leaves output room unused: then it has taken all the
    // input (and, when finishing, written the final block).
    do {
      size_t room_size = 0;
      uint8_t* room = writer.Room(&room_size);
      if (room == nullptr) return target_failed();
      z.next_out = room;
      z.avail_out = static_cast<uInt>(room_size);
      int rc = deflate(&z, finishing ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return kGzipNoMemory;
      writer.Commit(room_size - z.avail_out);
    } while (z.avail_out == 0);
  }

  uint8_t trailer[gzip::kTrailerSize];
  PutLittleEndian32(trailer, static_cast<uint32_t>(crc));
  PutLittleEndian32(trailer + 4, static_cast<uint32_t>(length));
  if (!writer.Append(trailer, sizeof trailer) || !writer.Flush() ||
      !out.Commit()) {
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
  auto stored = [&](int offset) {
    return uint32_t{trailer[offset]} | uint32_t{trailer[offset + 1]} << 8 |
           uint32_t{trailer[offset + 2]} << 16 |
           uint32_t{trailer[offset + 3]} << 24;
  };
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
