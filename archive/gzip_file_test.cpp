// GzipFile and UnGzipFile: the member layout, round trips across block
// boundaries, optional header fields, damaged members, and what every
// failure leaves on disk and on standard output.
#include "archive/gzip_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/gzip_format.h"
#include "archive/result_codes.h"
#include "archive/test_support.h"
#include "platform/byte_order.h"

namespace crateling {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Packs and unpacks real files in a scratch directory and checks the bytes, result codes and
// printed text that come back. Compress writes its data to "plain", packs that into "packed" and
// returns the member; Restore takes a member, often one a test has edited, and unpacks it over an
// "out" that already holds "previous", so a replaced target can be told from an untouched one.
// Tests about paths, permissions, threads or memory call the two functions directly. Checksums and
// compressed sizes are compared with what zlib gives for the same data.
const std::string kFixedHeader(reinterpret_cast<const char*>(gzip::kFixedHeader),
                               gzip::kHeaderSize);

// Both trailer numbers are stored lowest byte first. `offset` must leave four bytes in `data`;
// nothing here checks it, so callers first make sure that the member is long enough.
uint32_t LittleEndian32(const std::string& data, size_t offset) {
  return platform::GetLe32(data.data() + offset);
}

// googletest builds a new fixture object for each test, so dir_ is not shared between tests.
// Within one test, the helpers write to the same four names again on each call.
class GzipFileTest : public ::testing::Test {
 protected:
  // The member GzipFile writes for `data`.
  std::string Compress(const std::string& data) {
    WriteFile(dir_ / "plain", data);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_EQ(kOk, GzipFile((dir_ / "plain").c_str(), (dir_ / "packed").c_str(),
                            Memory::Default()));
    return ReadFile(dir_ / "packed");
  }
  // UnGzipFile on `member` into "out" (which holds "previous" beforehand);
  // its result, with what it printed in `printed`.
  int Restore(const std::string& member, std::string* printed = nullptr) {
    WriteFile(dir_ / "in.gz", member);
    // Written afresh before each call, so that a case cannot pass on the output of the one before.
    WriteFile(dir_ / "out", "previous");
    CaptureStdout();
    int rc = UnGzipFile((dir_ / "in.gz").c_str(), (dir_ / "out").c_str(),
                        Memory::Default());
    // Fetching the text also ends the capture, so it happens even when the caller does not want
    // it: googletest allows one capture of standard output at a time.
    std::string text = GetCapturedStdout();
    if (printed != nullptr) *printed = text;
    return rc;
  }

  ScratchDir dir_;
};

// Text that repeats across chunk boundaries, so that chunks refer back
// into the chunk before through their dictionaries.
std::string RepetitiveText(size_t size) {
  std::string text;
  // The two numbers cycle with different periods, 5000 and 100003, so lines resemble each other
  // without the text being one short repeat. For i = 13 the second number is 102947 % 100003 =
  // 2944.
  for (size_t i = 0; text.size() < size; ++i) {
    text += "partition " + std::to_string(i % 5000) + " erase-block 0x" +
            std::to_string(i * 7919 % 100003) + ";\n";
  }
  // The loop stops up to a line past `size`; the cut makes the length exact, which the cases one
  // byte past a chunk rely on.
  text.resize(size);
  return text;
}

TEST_F(GzipFileTest, RoundTripsAcrossBlockBoundaries) {
  // The sizes sit on and beside the boundaries: 262144 bytes fill one chunk, one more byte leaves
  // a second chunk of a single byte, and eight chunks are exactly two blocks of UnGzipFile. Zeros
  // shrink so much that a little input fills the output block several times over.
  struct Case {
    const char* label;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one chunk", testing::RandomBytes(kGzipChunkSize)},
      {"one chunk and a byte", RepetitiveText(kGzipChunkSize + 1)},
      {"a multiple of the chunk size", RepetitiveText(8 * kGzipChunkSize)},
      {"random, several blocks", testing::RandomBytes(3 * kGzipBlockSize + 17)},
      {"zeros, several blocks", std::string(5 * kGzipBlockSize + 3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Packed with the default thread count, as the reference for the loop below. Compress leaves
    // "plain" in place, and the loop packs that same file again.
    const std::string member = Compress(c.data);
    // The same member whatever the number of threads.
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      ASSERT_EQ(kOk, GzipFile((dir_ / "plain").c_str(), (dir_ / "packed").c_str(),
                              Memory::Default(), GzipOptions{threads}));
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(ReadFile(dir_ / "packed") == member);
    }
    // Fatal, because with fewer than 18 bytes the unsigned subtraction for `trailer` would wrap
    // around.
    ASSERT_GE(member.size(), gzip::kHeaderSize + gzip::kTrailerSize);
    // kFixedHeader was built with an explicit length since it contains zero bytes; built as a C
    // string it would end after its first three.
    EXPECT_EQ(kFixedHeader, member.substr(0, gzip::kHeaderSize));
    size_t trailer = member.size() - gzip::kTrailerSize;
    // The checksum covers the plain data, not the deflate stream.
    EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(c.data.data()), c.data.size()),
              LittleEndian32(member, trailer));
    // gzip stores the length modulo 2^32, and the cast reduces the expected value in the same way.
    EXPECT_EQ(static_cast<uint32_t>(c.data.size()), LittleEndian32(member, trailer + 4));

    std::string printed;
    ASSERT_EQ(kOk, Restore(member, &printed));
    EXPECT_EQ("", printed);
    EXPECT_TRUE(ReadFile(dir_ / "out") == c.data);
  }
}

TEST_F(GzipFileTest, MemberSizeFollowsTheContent) {
  // Empty: an empty final block (03 00) and a trailer of eight zero bytes.
  EXPECT_EQ(kFixedHeader + std::string("\x03\x00", 2) + std::string(8, '\0'),
            Compress(""));
  const std::string random = testing::RandomBytes(2 * kGzipBlockSize);
  // Random bytes do not compress, so the header, the trailer and deflate's own block framing make
  // the member larger than its source.
  EXPECT_GT(Compress(random).size(), random.size());
  // Deflate's longest match is 258 bytes and costs at least two bits, a ratio of 1032 to 1 at
  // best. 4194304 zeros thus need at least about 4064 bytes, and the limit of 8192 leaves room for
  // the flushes between 16 chunks.
  EXPECT_LT(Compress(std::string(4 * kGzipBlockSize, '\0')).size(), 8192u);
}

// The size of one raw deflate stream of `data` at our level, in a member.
size_t OneStreamMemberSize(const std::string& data) {
  // Same level, window and memory level as the library's constants, so that a difference in size
  // comes from the chunking and not from the settings. `data` must fit zlib's 32-bit avail_in.
  z_stream z{};
  deflateInit2(&z, gzip::kLevel, Z_DEFLATED, gzip::kRawWindowBits, gzip::kMemLevel,
               Z_DEFAULT_STRATEGY);
  // With a buffer of deflateBound's size, a single call with Z_FINISH can complete the stream, so
  // no output loop is needed.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib declares next_in without const by default, but deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t size = z.total_out;
  deflateEnd(&z);
  // Header and trailer are added so that the result compares directly with a whole member. 0
  // stands for an unfinished stream; the caller asserts against it.
  return rc == Z_STREAM_END ? size + gzip::kHeaderSize + gzip::kTrailerSize : 0;
}

// Chunks primed with the end of the chunk before lose almost nothing
// against one stream: each sync flush costs a few bytes. Without the
// priming, every chunk of the periodic data would repeat its 16 KiB period.
TEST_F(GzipFileTest, ChunksCompressLikeOneStream) {
  // 4 MiB in chunks of 256 KiB makes 16, so the limit below allows 0.5 percent plus 256 bytes over
  // one stream.
  const size_t chunks = 4 * kGzipBlockSize / kGzipChunkSize;
  struct Case {
    const char* label;
    std::string data;
  } cases[] = {
      {"text", RepetitiveText(4 * kGzipBlockSize)},
      {"a random period of 16 KiB", [] {
         // The period fits deflate's 32 KiB window, and being random it offers nothing to compress
         // but the repeat itself. Sixteen chunks without a dictionary would each have to store its
         // 16384 bytes, 262144 in all, far beyond the allowance.
         const std::string period = testing::RandomBytes(16 << 10, 7);
         std::string data;
         while (data.size() < 4 * kGzipBlockSize) data += period;
         return data;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t one_stream = OneStreamMemberSize(c.data);
    ASSERT_GT(one_stream, 0u);
    const size_t ours = Compress(c.data).size();
    EXPECT_LT(ours, one_stream + one_stream / 200 + 16 * chunks)
        << ours << " against " << one_stream;
  }
}

TEST(GzipThreadsTest, OptionThenVariableThenProcessors) {
  // Taken while the variable is unset, which the next line confirms; otherwise this would not be
  // the processor count that the fallback cases expect.
  const unsigned processors = GzipThreads({});
  ASSERT_EQ(nullptr, std::getenv(kGzipThreadsVariable)) << "the test sets it itself";
  EXPECT_GE(processors, 1u);
  // The option wins over the variable ("1" with 5 gives 5). The variable has to be a number as a
  // whole, so "2x" falls back to the processors just as "two" and "0" do. The limit of 64 applies
  // to both sources: 1000 becomes 64 either way.
  struct Case {
    const char* variable;
    unsigned option;
    unsigned want;
  } cases[] = {
      {.variable = nullptr, .option = 3, .want = 3},
      {.variable = "1", .option = 0, .want = 1},
      {.variable = "1", .option = 5, .want = 5},
      {.variable = "12", .option = 0, .want = 12},
      {.variable = "0", .option = 0, .want = processors},
      {.variable = "two", .option = 0, .want = processors},
      {.variable = "2x", .option = 0, .want = processors},
      {.variable = "", .option = 0, .want = processors},
      {.variable = "1000", .option = 0, .want = kGzipMaxThreads},
      {.variable = nullptr, .option = 1000, .want = kGzipMaxThreads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "unset") + ", option " +
                 std::to_string(c.option));
    // The variable belongs to the whole process, so it is removed again after each case; a null
    // case then really runs without it.
    if (c.variable != nullptr) ::setenv(kGzipThreadsVariable, c.variable, 1);
    EXPECT_EQ(c.want, GzipThreads(GzipOptions{c.option}));
    ::unsetenv(kGzipThreadsVariable);
  }
}

TEST_F(GzipFileTest, HonoursOptionalHeaderFields) {
  const std::string data = "firmware image\n";
  // The deflate stream and trailer on their own. The trailer's checksum covers just the data, so
  // another header can go in front without changing it.
  const std::string body = Compress(data).substr(gzip::kHeaderSize);
  // Builds the ten fixed bytes, three for the identification and method, one for the flags, six
  // for MTIME, XFL and OS, and then the optional fields. Those must already be in the order of the
  // format.
  auto header = [](uint8_t flags, const std::string& fields) {
    return std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) +
           std::string("\x5a\x2b\x3c\x4d\x02\x03", 6) + fields;
  };
  // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, so
  // `head` must already contain its other optional fields and have the checksum flag set.
  auto with_header_crc = [](std::string head) {
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
    char stored[2];
    platform::PutLe(stored, crc, 2);
    return head + std::string(stored, 2);
  };
  // The strings carry explicit lengths to keep their zero bytes. The extra field is a length of 4
  // and four data bytes, then "note" and its zero: 2 + 4 + 5 = 11. Its literal is split after \x00
  // because the hex escape would otherwise swallow the letters "AB".
  struct Case {
    const char* label;
    std::string head;
    int want;
  } cases[] = {
      {"time, XFL and OS set", header(0, ""), kOk},
      {"text flag", header(gzip::kFlagText, ""), kOk},
      {"name", header(gzip::kFlagName, std::string("image.bin\0", 10)), kOk},
      {"extra and comment",
       header(gzip::kFlagExtra | gzip::kFlagComment,
              std::string("\x04\x00" "AB\x00\x00" "note\0", 11)),
       kOk},
      {"header CRC",
       with_header_crc(header(gzip::kFlagHeaderCrc | gzip::kFlagName,
                              std::string("n\0", 2))),
       kOk},
      {"header CRC wrong",
       header(gzip::kFlagHeaderCrc, std::string("\x12\x34", 2)), kUnGzipDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, Restore(c.head + body));
    // The wrong header checksum must leave the old content in place, even though the deflate data
    // behind it is intact.
    EXPECT_EQ(c.want == kOk ? data : "previous", ReadFile(dir_ / "out"));
  }
}

TEST_F(GzipFileTest, RestoresOnlyTheFirstMember) {
  // Compress returns each member as a string, so reusing the same files for both is harmless. The
  // gzip tool would join the two contents; here the result ends with the first trailer.
  EXPECT_EQ(kOk, Restore(Compress("first") + Compress("second")));
  EXPECT_EQ("first", ReadFile(dir_ / "out"));
}

TEST_F(GzipFileTest, RefusesForeignAndDamagedInputLeavingTheTargetAlone) {
  // 600000 bytes span three chunks. The random half keeps the member above 300000 bytes, so
  // cutting it in the middle lands inside the deflate data and not in the header or trailer.
  const std::string data = testing::RandomBytes(300000) + std::string(300000, 'a');
  const std::string good = Compress(data);
  const size_t trailer = good.size() - gzip::kTrailerSize;
  // Flipping one bit guarantees a byte that differs from the good one, whatever its value: the
  // method 8 becomes 9, and the stored length 600000 becomes 600001.
  auto flipped = [&](size_t offset) {
    std::string bad = good;
    bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
    return bad;
  };
  // Deflate reads bits from the lowest up: 0x07 has the final bit set and block type 3, which the
  // format does not define.
  std::string bad_block = good;
  bad_block[gzip::kHeaderSize] = '\x07';  // final block of the reserved type
  // An empty file counts as damaged and not as foreign, while a wrong identification, method or
  // reserved flag counts as foreign. In the two trailer cases the data inflates completely, so the
  // failure shows up after output has been produced and must still leave the target alone.
  struct Case {
    const char* label;
    std::string member;
    int want;
    const char* printed;
  } cases[] = {
      {"empty file", "", kUnGzipDamaged, "unexpected end of file\n"},
      {"not gzip", "PK\x03\x04 zip file", kUnGzipNotGzip, "not in gzip format\n"},
      {"second magic byte", flipped(1), kUnGzipNotGzip, "not in gzip format\n"},
      {"method other than deflate", flipped(2), kUnGzipNotGzip, "not in gzip format\n"},
      {"reserved flag", std::string("\x1f\x8b\x08\x20", 4) + good.substr(4),
       kUnGzipNotGzip, "not in gzip format\n"},
      {"header cut short", good.substr(0, 6), kUnGzipDamaged, "unexpected end of file\n"},
      {"stream cut short", good.substr(0, good.size() / 2), kUnGzipDamaged,
       "unexpected end of file\n"},
      {"trailer cut short", good.substr(0, good.size() - 3), kUnGzipDamaged,
       "unexpected end of file\n"},
      {"bad deflate data", bad_block, kUnGzipDamaged,
       "invalid compressed data--format violated\n"},
      {"CRC differs", flipped(trailer), kUnGzipDamaged,
       "invalid compressed data--crc error\n"},
      {"length differs", flipped(trailer + 4), kUnGzipDamaged,
       "invalid compressed data--length error\n"},
  };
  Restore(good);  // leaves in.gz and out
  // The baseline holds the fixture's four files: plain, packed, in.gz and out.
  const auto names_before = dir_.Names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string printed;
    EXPECT_EQ(c.want, Restore(c.member, &printed));
    EXPECT_EQ(c.printed, printed);
    EXPECT_EQ("previous", ReadFile(dir_ / "out"));
    EXPECT_EQ(names_before, dir_.Names());  // no temporary file left
  }
}

TEST_F(GzipFileTest, PathFailuresGiveTheirCodesAndMessages) {
  WriteFile(dir_ / "src", "data");
  WriteFile(dir_ / "old", "kept");
  // With no writer on the other end, a plain blocking open for reading would hang the test here.
  ASSERT_EQ(0, ::mkfifo((dir_ / "fifo").c_str(), 0600));
  ASSERT_EQ(kOk, GzipFile((dir_ / "src").c_str(), (dir_ / "src.gz").c_str(),
                          Memory::Default()));
  // Named strings, because the cases keep bare pointers into them until the loop ends.
  const std::string missing = dir_ / "missing";
  const std::string in_missing_dir = dir_ / "no/such/dir/out";
  // The two directions report differently: GzipFile has separate codes for a missing source and
  // one it cannot use, while UnGzipFile gives kUnGzipNoSource for both. A target that cannot be
  // created prints a message only when packing.
  struct Case {
    const char* label;
    bool unzip;
    const char* source;
    const char* target;
    int want;
    const char* printed;
  } cases[] = {
      {"gzip: no source", false, missing.c_str(), "", kGzipNoSource, ""},
      {"gzip: null source", false, nullptr, "", kGzipNoSource, ""},
      {"gzip: source is a directory", false, dir_.path().c_str(), "",
       kGzipSourceUnreadable, ""},
      // Opening a FIFO used to wait for a writer for ever; /dev/zero never ends.
      {"gzip: source is a FIFO", false, "fifo", "", kGzipSourceUnreadable, ""},
      {"gzip: source is a device", false, "/dev/zero", "", kGzipSourceUnreadable, ""},
      {"gzip: target cannot be created", false, "src", in_missing_dir.c_str(),
       kGzipTargetFailed, "open output file failed\n"},
      {"gzip: target is a directory", false, "src", dir_.path().c_str(),
       kGzipTargetFailed, "open output file failed\n"},
      {"gunzip: no source", true, missing.c_str(), "", kUnGzipNoSource, ""},
      {"gunzip: source is a directory", true, dir_.path().c_str(), "",
       kUnGzipNoSource, ""},
      {"gunzip: source is a FIFO", true, "fifo", "", kUnGzipNoSource, ""},
      {"gunzip: source is a device", true, "/dev/zero", "", kUnGzipNoSource, ""},
      {"gunzip: target cannot be created", true, "src.gz", in_missing_dir.c_str(),
       kUnGzipTargetFailed, ""},
      {"gunzip: null target", true, "src.gz", nullptr, kUnGzipTargetFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string source = c.source ? c.source : "";
    // Bare names such as "fifo" are taken from the scratch directory; paths that start with a
    // slash stay as they are, and a null source is passed on as null.
    if (c.source != nullptr && source[0] != '/') source = dir_ / source;
    const char* source_arg = c.source ? source.c_str() : nullptr;
    CaptureStdout();
    int rc = c.unzip ? UnGzipFile(source_arg, c.target, Memory::Default())
                     : GzipFile(source_arg, c.target, Memory::Default());
    EXPECT_EQ(c.want, rc);
    EXPECT_EQ(c.printed, GetCapturedStdout());
  }
  // The exact set of names shows that no failed call left a partial target or a temporary file
  // behind.
  EXPECT_EQ((std::set<std::string>{"fifo", "old", "src", "src.gz"}), dir_.Names());
}

TEST_F(GzipFileTest, BackslashPathsAreMapped) {
  WriteFile(dir_ / "src", "data");
  // On a POSIX system a backslash is an ordinary character in a file name. Reading "back" through
  // a slash path at the end shows that the output went into the directory and not into a file with
  // a backslash in its name.
  std::string windowsish = dir_.path() + "\\src";
  ASSERT_EQ(kOk, GzipFile(windowsish.c_str(), (windowsish + ".gz").c_str(),
                          Memory::Default()));
  ASSERT_EQ(kOk, UnGzipFile((windowsish + ".gz").c_str(), (dir_.path() + "\\back").c_str(),
                            Memory::Default()));
  EXPECT_EQ("data", ReadFile(dir_ / "back"));
}

TEST_F(GzipFileTest, ReplacesAnExistingTargetKeepingItsPermissions) {
  WriteFile(dir_ / "src", "new");
  WriteFile(dir_ / "src.gz", "old content");
  // 0640 differs from the 0644 that a new file commonly gets under umask 022, so the check below
  // notices a replacement that does not take over the old mode.
  ASSERT_EQ(0, ::chmod((dir_ / "src.gz").c_str(), 0640));
  ASSERT_EQ(kOk, GzipFile((dir_ / "src").c_str(), (dir_ / "src.gz").c_str(),
                          Memory::Default()));
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir_ / "src.gz").c_str(), &st));
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(kFixedHeader, ReadFile(dir_ / "src.gz").substr(0, gzip::kHeaderSize));
}

TEST_F(GzipFileTest, MissingMemoryGivesMinusThreeAndNoTarget) {
  WriteFile(dir_ / "src", testing::RandomBytes(100000));
  // Packed with working memory first, to give the gunzip cases their input.
  ASSERT_EQ(kOk, GzipFile((dir_ / "src").c_str(), (dir_ / "src.gz").c_str(),
                          Memory::Default()));
  // Allocations in order: source block, target block, then zlib's work area
  // (inflate takes its window only once data arrives).
  struct Case {
    bool unzip;
    int fail_at;
    const char* printed;
  } cases[] = {
      {.unzip = false, .fail_at = 1, .printed = "malloc SourceBuffer failed\n"},
      {.unzip = false, .fail_at = 2, .printed = "malloc TargetBuffer failed\n"},
      {.unzip = false, .fail_at = 3, .printed = ""},
      {.unzip = false, .fail_at = 5, .printed = ""},
      {.unzip = true, .fail_at = 1, .printed = "malloc SourceBuffer failed\n"},
      {.unzip = true, .fail_at = 2, .printed = "malloc TargetBuffer failed\n"},
      {.unzip = true, .fail_at = 3, .printed = ""},
      {.unzip = true, .fail_at = 4, .printed = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unzip ? "gunzip" : "gzip") + ", allocation " +
                 std::to_string(c.fail_at));
    testing::FailingMemory memory(c.fail_at);
    CaptureStdout();
    int rc = c.unzip ? UnGzipFile((dir_ / "src.gz").c_str(), (dir_ / "out").c_str(), memory)
                     : GzipFile((dir_ / "src").c_str(), (dir_ / "out").c_str(), memory);
    EXPECT_EQ(c.unzip ? kUnGzipNoMemory : kGzipNoMemory, rc);
    EXPECT_EQ(c.printed, GetCapturedStdout());
    // Shows that the allocation meant to fail was really reached; otherwise the case would prove
    // nothing about it.
    EXPECT_GE(memory.count(), c.fail_at);
    // "out" must be absent: a call that runs out of memory creates neither the target nor a
    // temporary file.
    EXPECT_EQ((std::set<std::string>{"src", "src.gz"}), dir_.Names());
  }
}

}  // namespace
}  // namespace crateling
