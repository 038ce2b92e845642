// Sparse expansion against images made by libsparse: whole images, images
// resparsed into pieces that rebuild one partition, and damaged images
// that must leave the partition untouched.
#include "tools/devsim/sparse_image.h"

#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr unsigned kBlock = 4096;

// A 16-block image: random-ish data in blocks 0-2, a fill in 5-8, data in
// block 12, the rest never written (zero after expansion into a new file).
std::string ExpectedImage() {
  std::string img(16 * kBlock, '\0');
  for (size_t i = 0; i < 3 * kBlock; ++i) img[i] = static_cast<char>(i * 31 + 7);
  for (size_t i = 5 * kBlock; i < 9 * kBlock; i += 4) {
    uint32_t v = 0xdeadbeef;
    std::memcpy(&img[i], &v, 4);
  }
  for (size_t i = 12 * kBlock; i < 13 * kBlock; ++i) img[i] = static_cast<char>(i ^ 0x5a);
  return img;
}

// Writes `s` in sparse form (optionally with a CRC chunk) to `path`.
void WriteSparse(sparse_file* s, const std::string& path, bool crc) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, sparse_file_write(s, fd, false, true, crc));
  ::close(fd);
}

// Expands the file at `src` into `dst`. Returns the result; `error` set.
bool Expand(const std::string& src, const std::string& dst, std::string* error,
            SparseSummary* summary = nullptr) {
  int in = ::open(src.c_str(), O_RDONLY);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT, 0644);
  SparseSummary local;
  bool ok = ExpandSparseImage(in, static_cast<uint64_t>(lseek(in, 0, SEEK_END)), out,
                              summary ? summary : &local, error);
  ::close(in);
  ::close(out);
  return ok;
}

class SparseImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ExpectedImage();
    sparse_ = sparse_file_new(kBlock, static_cast<int64_t>(image_.size()));
    sparse_file_add_data(sparse_, image_.data(), 3 * kBlock, 0);
    sparse_file_add_fill(sparse_, 0xdeadbeef, 4 * kBlock, 5);
    sparse_file_add_data(sparse_, &image_[12 * kBlock], kBlock, 12);
  }
  void TearDown() override { sparse_file_destroy(sparse_); }

  TempDir dir_;
  std::string image_;
  sparse_file* sparse_ = nullptr;
};

TEST_F(SparseImageTest, ExpandsRawFillAndDontCareChunksAtTheirOffsets) {
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "with CRC chunk" : "without CRC chunk");
    WriteSparse(sparse_, dir_ / "img.simg", crc);
    std::string error;
    SparseSummary summary;
    std::string dst = dir_ / (crc ? "crc" : "plain");
    ASSERT_TRUE(Expand(dir_ / "img.simg", dst, &error, &summary)) << error;
    EXPECT_EQ(image_, ReadFile(dst));
    EXPECT_EQ(kBlock, summary.block_size);
    EXPECT_EQ(image_.size(), summary.image_bytes);
    EXPECT_EQ(8u * kBlock, summary.bytes_written);
    EXPECT_EQ(crc ? 1u : 0u, summary.crc_chunks);
  }
}

TEST_F(SparseImageTest, DontCareKeepsWhatThePartitionHeld) {
  WriteSparse(sparse_, dir_ / "img.simg", false);
  std::string old(20 * kBlock, 'x');  // longer than the image: the tail stays
  WriteFile(dir_ / "part", old);
  std::string error;
  ASSERT_TRUE(Expand(dir_ / "img.simg", dir_ / "part", &error)) << error;
  std::string want = old;
  want.replace(0, 3 * kBlock, image_, 0, 3 * kBlock);
  want.replace(5 * kBlock, 4 * kBlock, image_, 5 * kBlock, 4 * kBlock);
  want.replace(12 * kBlock, kBlock, image_, 12 * kBlock, kBlock);
  EXPECT_EQ(want, ReadFile(dir_ / "part"));
}

TEST_F(SparseImageTest, ResparsedPiecesRebuildTheWholeImage) {
  // A raw file of 64 blocks with no zero runs, imported and split as a
  // host does when an image exceeds the device's download limit.
  std::string raw(64 * kBlock, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(dir_ / "raw.img", raw);
  int fd = ::open((dir_ / "raw.img").c_str(), O_RDONLY);
  sparse_file* in = sparse_file_import_auto(fd, false, false);
  ASSERT_NE(nullptr, in);
  constexpr unsigned kLimit = 20 * kBlock;
  sparse_file* pieces[16] = {};
  int count = sparse_file_resparse(in, kLimit, pieces, 16);
  ASSERT_GT(count, 2);
  std::string error;
  for (int i = 0; i < count; ++i) {
    std::string piece = dir_ / ("piece" + std::to_string(i));
    WriteSparse(pieces[i], piece, false);
    EXPECT_LE(ReadFile(piece).size(), kLimit);
    ASSERT_TRUE(Expand(piece, dir_ / "part", &error)) << "piece " << i << ": " << error;
    sparse_file_destroy(pieces[i]);
  }
  sparse_file_destroy(in);
  ::close(fd);
  EXPECT_EQ(raw, ReadFile(dir_ / "part"));
}

// Little-endian field writers for damaging an image.
void Put16(std::string& s, size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); }
void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

TEST_F(SparseImageTest, DamagedImageIsRefusedAndLeavesThePartitionUntouched) {
  WriteSparse(sparse_, dir_ / "img.simg", false);
  const std::string good = ReadFile(dir_ / "img.simg");
  // Layout made by libsparse: header, raw(3), skip(2), fill(4), skip(3),
  // raw(1), skip(3). The first chunk header sits at byte 28.
  const size_t first_chunk = 28;
  struct Case {
    const char* name;
    void (*damage)(std::string&);
    const char* error;
  } cases[] = {
      {"truncated header", [](std::string& s) { s.resize(20); }, "sparse header truncated"},
      {"file header longer than the download", [](std::string& s) { Put16(s, 8, 0xffff); },
       "sparse header truncated"},
      {"major version 2", [](std::string& s) { Put16(s, 4, 2); }, "sparse version 2 unsupported"},
      {"block size 0", [](std::string& s) { Put32(s, 12, 0); }, "sparse block size 0 invalid"},
      {"block size not a multiple of 4", [](std::string& s) { Put32(s, 12, 4097); },
       "sparse block size 4097 invalid"},
      {"unknown chunk type", [](std::string& s) { Put16(s, first_chunk, 0xCAC9); },
       "sparse chunk 0: unknown type 51913"},
      {"raw chunk size disagrees with its blocks", [](std::string& s) { Put32(s, first_chunk + 4, 2); },
       "sparse chunk 0: size 12300 does not fit its type"},
      {"more blocks than the image", [](std::string& s) { Put32(s, 16, 10); },
       "sparse chunk 3: runs past the image's 10 blocks"},
      {"fewer blocks than the image", [](std::string& s) { Put32(s, 16, 17); },
       "sparse chunks cover 16 of 17 blocks"},
      {"data cut short", [](std::string& s) { s.resize(s.size() - 13); },
       "sparse chunk 4: data runs past the download"},
      {"bytes after the last chunk", [](std::string& s) { s += "junk"; },
       "4 bytes after the last sparse chunk"},
      {"chunk count beyond the download", [](std::string& s) { Put32(s, 20, 0x7fffffff); },
       "sparse chunk count exceeds the download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    WriteFile(dir_ / "bad.simg", bad);
    WriteFile(dir_ / "part", "previous contents");
    std::string error;
    EXPECT_FALSE(Expand(dir_ / "bad.simg", dir_ / "part", &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ("previous contents", ReadFile(dir_ / "part"));
  }
}

}  // namespace
}  // namespace devsim
