// CreateTarFile: list splitting, entry names, the header block byte by byte,
// the archive layout, and the failures that must leave nothing behind.
#include "archive/tar_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "archive/result_codes.h"
#include "archive/test_support.h"

namespace crateling {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

std::string Field(const std::array<uint8_t, tar::kBlockSize>& header, size_t offset,
                  size_t size) {
  return std::string(reinterpret_cast<const char*>(header.data()) + offset, size);
}

TEST(TarListTest, SplitsAtAsterisks) {
  using List = std::vector<std::string_view>;
  struct Case {
    const char* list;
    List want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a*", {"a"}},
      {"a*b", {"a", "b"}},
      {"a**b", {"a", "", "b"}},
      {"*a", {"", "a"}},
      {"*", {""}},
      {"a**", {"a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.want, SplitFileList(c.list));
  }
}

TEST(TarListTest, EntryNameIsTheTextAfterTheLastSeparator) {
  const std::string long_name(120, 'n');
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"C:\\station\\unzip\\1\\boot.img", "boot.img"},
      {"/var/lib/station/system.img", "system.img"},
      {"mixed/dir\\name.bin", "name.bin"},
      {"\\root.bin", "root.bin"},
      {"plain.bin", "plain.bin"},
      {"C:\\dir\\" + long_name, long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, EntryName(c.path));
  }
}

// The header's name field never ends inside a UTF-8 character.
TEST(TarListTest, FallbackNameFitsTheFieldWithWholeCharacters) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  auto times = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* label;
    std::string name;
    size_t want_size;
  } cases[] = {
      {"100 bytes stay", std::string(100, 'a'), 100},
      {"101 bytes", std::string(101, 'a'), 100},
      {"a 2-byte character across the cut", "x" + times(e_acute, 60), 99},
      {"2-byte characters ending at the cut", times(e_acute, 60), 100},
      {"a 3-byte character across the cut", times(euro, 40), 99},
      {"a 3-byte character with one byte past the cut", "xx" + times(euro, 40), 98},
      {"a 4-byte character across the cut", "xx" + times(clef, 30), 98},
      {"Latin-1 bytes are cut where they fall", std::string(120, '\xE9'), 100},
      {"stray continuation bytes are cut where they fall", std::string(120, '\x80'), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.name.substr(0, c.want_size), FallbackName(c.name));
  }
}

TEST(TarListTest, PaxRecordLengthCountsItsOwnDigits) {
  EXPECT_EQ("9 path=a\n", PaxRecord("path", "a"));
  EXPECT_EQ("11 path=ab\n", PaxRecord("path", "ab"));  // 10 would be one short
  EXPECT_EQ("99 path=" + std::string(90, 'n') + "\n", PaxRecord("path", std::string(90, 'n')));
  EXPECT_EQ("101 path=" + std::string(91, 'n') + "\n", PaxRecord("path", std::string(91, 'n')));
}

TEST(TarHeaderTest, LaysOutEveryField) {
  const auto h = BuildHeader("boot.img", 513, 1700000000);
  EXPECT_EQ(std::string("boot.img") + std::string(92, '\0'), Field(h, 0, 100));
  EXPECT_EQ(std::string("0000000\0", 8), Field(h, 100, 8));
  EXPECT_EQ(std::string("0003326\0", 8), Field(h, 108, 8));
  EXPECT_EQ(std::string("0000000\0", 8), Field(h, 116, 8));
  EXPECT_EQ(std::string("00000001001\0", 12), Field(h, 124, 12));
  EXPECT_EQ(std::string("14524770400\0", 12), Field(h, 136, 12));
  EXPECT_EQ("0", Field(h, 156, 1));
  EXPECT_EQ(std::string(100, '\0'), Field(h, 157, 100));
  EXPECT_EQ(std::string("ustar\0\0\0", 8), Field(h, 257, 8));
  EXPECT_EQ(std::string(32, '\0'), Field(h, 265, 32));
  EXPECT_EQ(std::string("mkgroup") + std::string(25, '\0'), Field(h, 297, 32));
  EXPECT_EQ(std::string(512 - 329, '\0'), Field(h, 329, 512 - 329));

  // The checksum: six octal digits and two NULs, over the block with the
  // checksum field counted as blanks.
  const std::string chksum = Field(h, 148, 8);
  EXPECT_EQ(std::string("\0\0", 2), chksum.substr(6));
  unsigned sum = 8 * ' ';
  for (size_t i = 0; i < h.size(); ++i) sum += (i >= 148 && i < 156) ? 0 : h[i];
  EXPECT_EQ(sum, std::stoul(chksum.substr(0, 6), nullptr, 8));
}

TEST(TarHeaderTest, FillsFieldsToTheirLimits) {
  const std::string name(100, 'x');
  const auto h = BuildHeader(name, tar::kMaxFileSize, -5);
  EXPECT_EQ(name, Field(h, 0, 100));  // no NUL
  EXPECT_EQ(std::string("ustar\0", 6), Field(h, 257, 6));  // not overrun
  EXPECT_EQ(std::string("77777777777\0", 12), Field(h, 124, 12));
  EXPECT_EQ(std::string("00000000000\0", 12), Field(h, 136, 12));  // before 1970
  EXPECT_EQ(std::string("77777777777\0", 12),
            Field(BuildHeader("a", 0, int64_t{1} << 40), 136, 12));
}

class CreateTarFileTest : public ::testing::Test {
 protected:
  int Create(const std::string& list) {
    return CreateTarFile(list.c_str(), (dir_ / "out.tar").c_str(), Memory::Default());
  }
  ScratchDir dir_;
};

TEST_F(CreateTarFileTest, EmptyListGivesTwoZeroBlocks) {
  ASSERT_EQ(kOk, Create(""));
  EXPECT_EQ(std::string(1024, '\0'), ReadFile(dir_ / "out.tar"));
}

TEST_F(CreateTarFileTest, StoresMembersInListOrderInWholeBlocks) {
  ASSERT_EQ(0, ::mkdir((dir_ / "a").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir_ / "b").c_str(), 0755));
  struct Member {
    std::string path;
    std::string data;
  } members[] = {
      {dir_ / "a/zero", ""},
      {dir_ / "a/block", testing::RandomBytes(512, 1)},
      {dir_ / "a/block_and_one", testing::RandomBytes(513, 2)},
      // Larger than the copy block, so content straddles its boundaries.
      {dir_ / "a/large", testing::RandomBytes(kTarCopyBlockSize * 2 + 700, 3)},
      {dir_ / "b/large", "same name, other directory"},
  };
  std::string list;
  for (const Member& m : members) {
    WriteFile(m.path, m.data);
    list += m.path + "*";  // the trailing asterisk adds nothing
  }
  ASSERT_EQ(kOk, Create(list));

  const std::string archive = ReadFile(dir_ / "out.tar");
  size_t offset = 0;
  for (const Member& m : members) {
    SCOPED_TRACE(m.path);
    ASSERT_LE(offset + 512, archive.size());
    struct stat st {};
    ASSERT_EQ(0, ::stat(m.path.c_str(), &st));
    const auto want = BuildHeader(EntryName(m.path), m.data.size(), st.st_mtim.tv_sec);
    EXPECT_EQ(std::string(want.begin(), want.end()), archive.substr(offset, 512));
    offset += 512;
    size_t padded = (m.data.size() + 511) / 512 * 512;
    EXPECT_TRUE(archive.substr(offset, m.data.size()) == m.data);
    EXPECT_EQ(std::string(padded - m.data.size(), '\0'),
              archive.substr(offset + m.data.size(), padded - m.data.size()));
    offset += padded;
  }
  EXPECT_EQ(std::string(1024, '\0'), archive.substr(offset));
  // 0, 512 and 513 bytes take 0, 1 and 2 content blocks.
  EXPECT_EQ(512u * (5 + 0 + 1 + 2 + 4098 + 1) + 1024, archive.size());
}

// A name longer than the field goes whole into a pax header in front of
// its member; raw bytes that are not UTF-8 are marked as such.
TEST_F(CreateTarFileTest, LongNamesGetAPaxHeader) {
  struct Case {
    const char* label;
    std::string name;
    std::string records;
  } cases[] = {
      {"101 bytes", std::string(101, 'n'), "111 path=" + std::string(101, 'n') + "\n"},
      {"Latin-1 bytes", std::string(101, '\xE9'),
       "21 hdrcharset=BINARY\n111 path=" + std::string(101, '\xE9') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ / c.name;
    WriteFile(path, "data");
    ASSERT_EQ(kOk, Create(path));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    const auto pax = BuildHeader(FallbackName("PaxHeader/" + c.name), c.records.size(),
                                 st.st_mtim.tv_sec, 'x');
    const auto member = BuildHeader(c.name.substr(0, 100), 4, st.st_mtim.tv_sec);
    const std::string want = std::string(pax.begin(), pax.end()) + c.records +
                             std::string(512 - c.records.size(), '\0') +
                             std::string(member.begin(), member.end()) + "data" +
                             std::string(508 + 1024, '\0');
    const std::string got = ReadFile(dir_ / "out.tar");
    EXPECT_TRUE(want == got) << std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
    ::unlink(path.c_str());
  }
}

TEST_F(CreateTarFileTest, FailuresLeaveAnExistingArchiveUntouched) {
  WriteFile(dir_ / "f", "content");
  ASSERT_EQ(0, ::mkdir((dir_ / "subdir").c_str(), 0755));
  ASSERT_EQ(0, ::mkfifo((dir_ / "fifo").c_str(), 0600));
  // A sparse file one byte past what the size field holds.
  {
    UniqueFd big(::open((dir_ / "big").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(0, ::ftruncate(big.get(), static_cast<off_t>(tar::kMaxFileSize + 1)));
  }
  const std::string f = dir_ / "f";
  const std::string too_long = dir_.path() + "/" + std::string(260 - dir_.path().size() - 1, 'p');
  ASSERT_EQ(260u, too_long.size());
  struct Case {
    const char* label;
    std::string list;
    int want;
  } cases[] = {
      {"missing file", f + "*" + dir_ / "missing", kTarMissingEntry},
      {"doubled asterisk", f + "**" + f, kTarMissingEntry},
      {"leading asterisk", "*" + f, kTarMissingEntry},
      {"path over 259 characters", f + "*" + too_long, kTarPathTooLong},
      {"file over 8 GiB - 1", f + "*" + dir_ / "big", kTarFileTooLarge},
      {"directory in the list", f + "*" + dir_ / "subdir" + "*" + f, kTarWriteFailed},
      // A FIFO used to block the call in open(); /dev/zero was stored as an
      // empty file.
      {"FIFO in the list", f + "*" + dir_ / "fifo", kTarWriteFailed},
      {"device in the list", f + "*/dev/zero", kTarWriteFailed},
  };
  WriteFile(dir_ / "out.tar", "previous archive");
  const auto names_before = dir_.Names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, Create(c.list));
    EXPECT_EQ("previous archive", ReadFile(dir_ / "out.tar"));
    EXPECT_EQ(names_before, dir_.Names());
  }
  EXPECT_EQ(kTarNoList, CreateTarFile(nullptr, (dir_ / "out.tar").c_str(), Memory::Default()));
  EXPECT_EQ(kTarNoPath, CreateTarFile(f.c_str(), nullptr, Memory::Default()));
  EXPECT_EQ(kTarWriteFailed,
            CreateTarFile(f.c_str(), (dir_ / "no/dir/out.tar").c_str(), Memory::Default()));
  EXPECT_EQ(names_before, dir_.Names());
}

}  // namespace
}  // namespace crateling
