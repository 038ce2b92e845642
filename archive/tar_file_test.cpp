// CreateTarFile and CreateTarArchive: list splitting, entry and member
// names, the header block byte by byte, the archive layout, and the failures
// that must leave nothing behind.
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

// Returns the raw bytes with their NULs, so a comparison sees padding and terminators too.
// Expected values with embedded NULs therefore need an explicit length, as in
// std::string("0000000\0", 8); without it the string would end at the first NUL.
std::string Field(const std::array<uint8_t, tar::kBlockSize>& header, size_t offset,
                  size_t size) {
  return std::string(reinterpret_cast<const char*>(header.data()) + offset, size);
}

// An asterisk closes the entry before it, even an empty one, while text after the last asterisk
// counts only when there is some. So "a**" gives "a" and one empty entry: the first asterisk
// closes "a", the second closes nothing, and the empty rest is dropped.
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
    // The entries are views into the list they were split from. Here that is a string literal, so
    // they stay valid for the comparison.
    EXPECT_EQ(c.want, SplitFileList(c.list));
  }
}

// Both separators count and the later one wins, so "mixed/dir\name.bin" gives "name.bin". The
// 120-byte name comes back whole: shortening to the header field is the work of FallbackName, not
// of EntryName.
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
  // Characters of two, three and four bytes, one for each lead byte range that FallbackName tells
  // apart.
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  auto times = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The prefixes shift where characters start. With "x" in front, 2-byte characters start at odd
  // offsets, so one covers bytes 99 and 100 and the cut moves back to 99. With "xx", a 3-byte
  // character covers 98 to 100 and a 4-byte one 98 to 101, so both cut at 98. Without a prefix a
  // 2-byte character starts exactly at 100, and the cut stays there.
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

// PaxRecord computes the length twice, because adding the digits can itself add a digit. These
// values sit on both sides of the steps from one digit to two and from two to three.
TEST(TarListTest, PaxRecordLengthCountsItsOwnDigits) {
  EXPECT_EQ("9 path=a\n", PaxRecord("path", "a"));
  // The body " path=ab\n" has 9 bytes. One digit would make 10, which needs two digits, so the
  // total becomes 11.
  EXPECT_EQ("11 path=ab\n", PaxRecord("path", "ab"));  // 10 would be one short
  EXPECT_EQ("99 path=" + std::string(90, 'n') + "\n", PaxRecord("path", std::string(90, 'n')));
  // The body has 98 bytes. Two digits would make 100, which needs three, so the total goes from 99
  // for the 90-byte value straight to 101.
  EXPECT_EQ("101 path=" + std::string(91, 'n') + "\n", PaxRecord("path", std::string(91, 'n')));
}

// Offsets and sizes are written as plain numbers rather than taken from the tar constants, so a
// wrong constant shows up here instead of being wrong on both sides.
TEST(TarHeaderTest, LaysOutEveryField) {
  const auto h = BuildHeader("boot.img", 513, 1700000000);
  EXPECT_EQ(std::string("boot.img") + std::string(92, '\0'), Field(h, 0, 100));
  EXPECT_EQ(std::string("0000000\0", 8), Field(h, 100, 8));
  // Octal 3326 is 1750, the user id of the default stamp, tar::kFixedStamp. That stamp also gives
  // the zero mode above, an empty user name and the group name "mkgroup".
  EXPECT_EQ(std::string("0003326\0", 8), Field(h, 108, 8));
  EXPECT_EQ(std::string("0000000\0", 8), Field(h, 116, 8));
  // 513 bytes is 1001 in octal, padded to eleven digits and closed by a NUL.
  EXPECT_EQ(std::string("00000001001\0", 12), Field(h, 124, 12));
  EXPECT_EQ(std::string("14524770400\0", 12), Field(h, 136, 12));
  EXPECT_EQ("0", Field(h, 156, 1));
  EXPECT_EQ(std::string(100, '\0'), Field(h, 157, 100));
  EXPECT_EQ(std::string("ustar\0\0\0", 8), Field(h, 257, 8));
  EXPECT_EQ(std::string(32, '\0'), Field(h, 265, 32));
  EXPECT_EQ(std::string("mkgroup") + std::string(25, '\0'), Field(h, 297, 32));
  // Offset 329 to the end holds the device numbers and the ustar name prefix. BuildHeader leaves
  // them zero; long names go through a pax header, not the prefix.
  EXPECT_EQ(std::string(512 - 329, '\0'), Field(h, 329, 512 - 329));

  // The checksum: six octal digits and two NULs, over the block with the
  // checksum field counted as blanks.
  const std::string chksum = Field(h, 148, 8);
  EXPECT_EQ(std::string("\0\0", 2), chksum.substr(6));
  unsigned sum = 8 * ' ';
  // Bytes 148 to 155 are left out because their eight blanks are already in the starting sum.
  // BuildHeader reaches the same total by summing while that field is still zero.
  for (size_t i = 0; i < h.size(); ++i) sum += (i >= 148 && i < 156) ? 0 : h[i];
  EXPECT_EQ(sum, std::stoul(chksum.substr(0, 6), nullptr, 8));
}

// Each value is at or past what its field can hold, and the byte after the field must still be
// right.
TEST(TarHeaderTest, FillsFieldsToTheirLimits) {
  const std::string name(100, 'x');
  // The size is the largest that eleven octal digits express, 8 GiB - 1. The time of -5 is clamped
  // to 0, since a negative number cast to unsigned would print far more than eleven digits.
  const auto h = BuildHeader(name, tar::kMaxFileSize, -5);
  EXPECT_EQ(name, Field(h, 0, 100));  // no NUL
  EXPECT_EQ(std::string("ustar\0", 6), Field(h, 257, 6));  // not overrun
  EXPECT_EQ(std::string("77777777777\0", 12), Field(h, 124, 12));
  EXPECT_EQ(std::string("00000000000\0", 12), Field(h, 136, 12));  // before 1970
  // Eleven octal digits hold 33 bits, so 2^40 seconds is clamped to the largest value that fits.
  EXPECT_EQ(std::string("77777777777\0", 12),
            Field(BuildHeader("a", 0, int64_t{1} << 40), 136, 12));
}

// Parts are compared whole, so "..a" passes while ".." is refused wherever it stands. "a/" fails
// because the loop in IsMemberName also looks at the empty part after a final slash.
TEST(TarNameTest, MemberNamesStayInsideTheExtractFolder) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.txt", true},
      {"runs/123_port1.txt", true},
      {"a/b/c", true},
      {"..a/b..", true},
      {"back\\slash", true},  // an ordinary character in a POSIX name
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"../a", false},
      {"a/../../b", false},
      {".", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, IsMemberName(c.name));
  }
}

TEST(TarNameTest, FoldersOfANameOutermostFirst) {
  using List = std::vector<std::string_view>;
  // The part after the last slash is the file itself and is not listed, so a name without a slash
  // has no folders.
  EXPECT_EQ(List{}, FoldersOf("a.txt"));
  EXPECT_EQ(List{"runs"}, FoldersOf("runs/a.txt"));
  // The extra parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ((List{"a", "a/b", "a/b/c"}), FoldersOf("a/b/c/d"));
}

// The same builder as above with the other stamp: files get 0644, folders 0755, and user and group
// are both id 0 under the name "root".
TEST(TarHeaderTest, ReadableStampGivesModesAndRootOwnership) {
  const auto file = BuildHeader("runs/a.txt", 3, 1700000000, '0', tar::kReadableStamp);
  EXPECT_EQ(std::string("0000644\0", 8), Field(file, 100, 8));
  EXPECT_EQ(std::string("0000000\0", 8), Field(file, 108, 8));
  EXPECT_EQ(std::string("0000000\0", 8), Field(file, 116, 8));
  EXPECT_EQ(std::string("root") + std::string(28, '\0'), Field(file, 265, 32));
  EXPECT_EQ(std::string("root") + std::string(28, '\0'), Field(file, 297, 32));
  const auto folder = BuildHeader("runs/", 0, 1700000000, '5', tar::kReadableStamp);
  EXPECT_EQ(std::string("0000755\0", 8), Field(folder, 100, 8));
  EXPECT_EQ("5", Field(folder, 156, 1));
  // A pax header is stamped like a file.
  EXPECT_EQ(std::string("0000644\0", 8),
            Field(BuildHeader("PaxHeader/x", 9, 0, 'x', tar::kReadableStamp), 100, 8));
}

// A file "f" beside sources no archive can store: a folder "subdir", a FIFO
// "fifo", and "big", a sparse file one byte past what the size field holds.
void MakeSources(const ScratchDir& dir) {
  WriteFile(dir / "f", "content");
  ASSERT_EQ(0, ::mkdir((dir / "subdir").c_str(), 0755));
  // Nothing opens the other end of this FIFO, so a writer that opened it for reading in the usual
  // blocking way would hang the test rather than fail it.
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  UniqueFd big(::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0644));
  // ftruncate sets the length without writing content, so a file of 8 GiB costs next to no disk
  // space. One byte less would still fit the size field.
  ASSERT_EQ(0, ::ftruncate(big.get(), static_cast<off_t>(tar::kMaxFileSize + 1)));
}

// Archives are binary: name the first differing offset, not the bytes.
void ExpectSameBytes(const std::string& want, const std::string& got) {
  // EXPECT_TRUE on the comparison keeps gtest from printing both archives. The four-iterator form
  // of std::mismatch copes with different lengths: when one archive is a prefix of the other, the
  // offset reported is the shorter length.
  EXPECT_TRUE(want == got) << "first difference at "
                           << std::mismatch(want.begin(), want.end(), got.begin(), got.end())
                                      .first -
                                  want.begin();
}

// Runs `create` for each case (a label and the code it `want`s) over an
// existing out.tar: each must fail with its code and leave out.tar and the
// folder's names as they were. The names, for checks after it.
template <typename Cases, typename Create>
std::set<std::string> ExpectEachFailureLeavesTheArchive(const ScratchDir& dir,
                                                        const Cases& cases, Create create) {
  // Written before the names are listed, so that out.tar is one of them. A single write serves the
  // whole loop, since each case is required to leave the file as it found it.
  WriteFile(dir / "out.tar", "previous archive");
  const auto names_before = dir.Names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, create(c));
    EXPECT_EQ("previous archive", ReadFile(dir / "out.tar"));
    // Comparing the folder's names catches a partial or temporary file left beside the archive,
    // which the content check on out.tar would miss.
    EXPECT_EQ(names_before, dir.Names());
  }
  return names_before;
}

// gtest builds a new fixture object for each test, so every test works in its own scratch folder
// and finds no out.tar from another.
class CreateTarFileTest : public ::testing::Test {
 protected:
  int Create(const std::string& list) {
    return CreateTarFile(list.c_str(), (dir_ / "out.tar").c_str(), Memory::Default());
  }
  ScratchDir dir_;
};

// An empty list is not a failure. It passes the checks with no sources, and the writer then stores
// just the end mark, two blocks of 512 zeros.
TEST_F(CreateTarFileTest, EmptyListGivesTwoZeroBlocks) {
  ASSERT_EQ(kOk, Create(""));
  EXPECT_EQ(std::string(1024, '\0'), ReadFile(dir_ / "out.tar"));
}

TEST_F(CreateTarFileTest, StoresMembersInListOrderInWholeBlocks) {
  ASSERT_EQ(0, ::mkdir((dir_ / "a").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((dir_ / "b").c_str(), 0755));
  // The sizes cover the cases of the zero fill: 0 and 512 bytes need none, 513 needs 511 zeros.
  // The two files named "large" show that CreateTarFile accepts repeated base names, which
  // CreateTarArchive refuses.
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
    // Stops the test when the archive is too short, since substr would throw for an offset past
    // its end.
    ASSERT_LE(offset + 512, archive.size());
    struct stat st {};
    ASSERT_EQ(0, ::stat(m.path.c_str(), &st));
    // The expected time is read back from the file system, as the header carries the modification
    // time of the source in whole seconds.
    const auto want = BuildHeader(EntryName(m.path), m.data.size(), st.st_mtim.tv_sec);
    EXPECT_EQ(std::string(want.begin(), want.end()), archive.substr(offset, 512));
    offset += 512;
    // Rounds up to whole blocks: 513 gives 1024, 512 stays 512 and 0 stays 0.
    size_t padded = (m.data.size() + 511) / 512 * 512;
    EXPECT_TRUE(archive.substr(offset, m.data.size()) == m.data);
    EXPECT_EQ(std::string(padded - m.data.size(), '\0'),
              archive.substr(offset + m.data.size(), padded - m.data.size()));
    offset += padded;
  }
  // Taking everything from the last member to the end also fails on surplus bytes, not just on a
  // missing end mark.
  EXPECT_EQ(std::string(1024, '\0'), archive.substr(offset));
  // 0, 512 and 513 bytes take 0, 1 and 2 content blocks.
  EXPECT_EQ(512u * (5 + 0 + 1 + 2 + 4098 + 1) + 1024, archive.size());
}

// A name longer than the field goes whole into a pax header in front of
// its member; raw bytes that are not UTF-8 are marked as such.
TEST_F(CreateTarFileTest, LongNamesGetAPaxHeader) {
  // The record for a 101-byte name has a body of 108 bytes plus three digits, hence 111. The
  // charset record has 19 plus two digits, hence 21, and stands first so that a reader knows of it
  // before the path. A run of 0xE9 is not UTF-8, because each such lead byte needs continuation
  // bytes after it.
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
    // "PaxHeader/" takes 10 of the 100 bytes in the name field, which leaves 90 for the file's own
    // name. The size is that of the records, without the zero fill.
    const auto pax = BuildHeader(FallbackName("PaxHeader/" + c.name), c.records.size(),
                                 st.st_mtim.tv_sec, 'x');
    const auto member = BuildHeader(c.name.substr(0, 100), 4, st.st_mtim.tv_sec);
    // Four parts of one block each: pax header, records (111 or 132 bytes, zero filled), member
    // header, and content. The 4 bytes of "data" leave 508 zeros, followed by the 1024 of the end
    // mark.
    const std::string want = std::string(pax.begin(), pax.end()) + c.records +
                             std::string(512 - c.records.size(), '\0') +
                             std::string(member.begin(), member.end()) + "data" +
                             std::string(508 + 1024, '\0');
    ExpectSameBytes(want, ReadFile(dir_ / "out.tar"));
    ::unlink(path.c_str());
  }
}

TEST_F(CreateTarFileTest, FailuresLeaveAnExistingArchiveUntouched) {
  MakeSources(dir_);
  const std::string f = dir_ / "f";
  // Folder, slash and filler add up to exactly 260 bytes, one past the limit. The file does not
  // exist, so getting kTarPathTooLong instead of kTarMissingEntry shows that the length is checked
  // before the file is looked up.
  const std::string too_long = dir_.path() + "/" + std::string(260 - dir_.path().size() - 1, 'p');
  ASSERT_EQ(260u, too_long.size());
  // Most lists put a good file ahead of the bad entry. A writer that created the archive while
  // still checking would by then have something to leave behind.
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
  const auto names_before =
      ExpectEachFailureLeavesTheArchive(dir_, cases, [&](const Case& c) { return Create(c.list); });
  EXPECT_EQ(kTarNoList, CreateTarFile(nullptr, (dir_ / "out.tar").c_str(), Memory::Default()));
  EXPECT_EQ(kTarNoPath, CreateTarFile(f.c_str(), nullptr, Memory::Default()));
  // The target's folder is not created on demand: the sources pass their checks, then creating the
  // pending file fails. The names compared below show that no folder appeared either.
  EXPECT_EQ(kTarWriteFailed,
            CreateTarFile(f.c_str(), (dir_ / "no/dir/out.tar").c_str(), Memory::Default()));
  EXPECT_EQ(names_before, dir_.Names());
}

// One header block, then content and zero fill, as the archive should hold
// them.
std::string Entry(std::string_view name, const std::string& data, int64_t mtime,
                  char typeflag = tar::kTypeRegular) {
  // Uses tar::kReadableStamp, so it describes what CreateTarArchive writes; archives of
  // CreateTarFile carry the other stamp. A pax header can be built with it too, by passing the
  // records as `data`.
  const auto h = BuildHeader(name, data.size(), mtime, typeflag, tar::kReadableStamp);
  const size_t padded = (data.size() + 511) / 512 * 512;
  return std::string(h.begin(), h.end()) + data + std::string(padded - data.size(), '\0');
}

int64_t MtimeOf(const std::string& path) {
  struct stat st {};
  // ASSERT_EQ cannot be used in a function that returns a value. After a failed stat the zeroed
  // struct gives 0, and the test carries on already marked as failed.
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mtim.tv_sec;
}

class CreateTarArchiveTest : public ::testing::Test {
 protected:
  // Each member holds bare pointers, so the strings behind them must live until this call returns.
  int Create(const std::vector<CratelingMember>& members) {
    return CreateTarArchive(members.data(), members.size(), (dir_ / "out.tar").c_str(),
                            Memory::Default());
  }
  ScratchDir dir_;
};

// Files keep the names given, in order; each folder comes once, before the
// first file in it, dated like that file.
TEST_F(CreateTarArchiveTest, StoresNamedFilesAfterTheirFolders) {
  struct File {
    std::string path;
    std::string name;
    std::string data;
  } files[] = {
      {dir_ / "day.txt", "day.txt", "day log"},
      {dir_ / "r1", "runs/090507_port1.txt", testing::RandomBytes(513, 1)},
      {dir_ / "deep", "runs/deep/x", ""},
      {dir_ / "r2", "runs/090507_port1.result.json", "{}"},
      // Backslashes are ordinary characters on both sides.
      {dir_ / "back\\slash", "win\\name", "b"},
  };
  std::vector<CratelingMember> members;
  // The reference matters: c_str() has to point into `files`, which outlives the call. With a copy
  // per round the pointers would dangle by the time the archive is created.
  for (const File& f : files) {
    WriteFile(f.path, f.data);
    members.push_back({f.path.c_str(), f.name.c_str()});
  }
  ASSERT_EQ(kOk, Create(members));

  // "runs/" is brought by the second file and not repeated for the third, which adds just
  // "runs/deep/". The fourth file adds no folder, as "runs" is already in the set of written ones.
  // The empty file takes a header and no content block.
  const std::string want =
      Entry("day.txt", "day log", MtimeOf(files[0].path)) +
      Entry("runs/", "", MtimeOf(files[1].path), tar::kTypeDirectory) +
      Entry("runs/090507_port1.txt", files[1].data, MtimeOf(files[1].path)) +
      Entry("runs/deep/", "", MtimeOf(files[2].path), tar::kTypeDirectory) +
      Entry("runs/deep/x", "", MtimeOf(files[2].path)) +
      Entry("runs/090507_port1.result.json", "{}", MtimeOf(files[3].path)) +
      Entry("win\\name", "b", MtimeOf(files[4].path)) + std::string(1024, '\0');
  ExpectSameBytes(want, ReadFile(dir_ / "out.tar"));
}

// Sources far past CreateTarFile's 259 characters, and names past the
// header's 100 bytes (files and folders), are stored whole.
TEST_F(CreateTarArchiveTest, LongPathsAndNamesAreStoredWhole) {
  std::string folder = dir_.path();
  for (int i = 0; i < 4; ++i) {
    // Four folders and a file name of 200 characters, each with its slash, make 1005 characters on
    // top of the scratch path, while each part stays within the usual limit of 255 for one name.
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  }
  const std::string path = folder + "/" + std::string(200, 'f');
  ASSERT_GT(path.size(), 1000u);
  WriteFile(path, "far away");
  EXPECT_EQ(kTarPathTooLong, CreateTarFile(path.c_str(), (dir_ / "out.tar").c_str(),
                                           Memory::Default()));

  // The folder entry has 121 bytes with its slash and the file 241, so each exceeds the 100-byte
  // field and needs a pax header of its own.
  const std::string name = std::string(120, 'n') + "/" + std::string(120, 'm');
  ASSERT_EQ(kOk, Create({{path.c_str(), name.c_str()}}));
  const int64_t mtime = MtimeOf(path);
  // The two entries a long name produces, both with the source's time. The folder's record
  // includes the trailing slash, as that is the name its entry is stored under.
  auto with_pax = [&](const std::string& entry_name, const std::string& data, char typeflag) {
    const std::string records = PaxRecord("path", entry_name);
    return Entry(FallbackName("PaxHeader/" + entry_name), records, mtime, tar::kTypePaxHeader) +
           Entry(FallbackName(entry_name), data, mtime, typeflag);
  };
  const std::string want = with_pax(std::string(120, 'n') + "/", "", tar::kTypeDirectory) +
                           with_pax(name, "far away", tar::kTypeRegular) +
                           std::string(1024, '\0');
  ExpectSameBytes(want, ReadFile(dir_ / "out.tar"));
}

TEST_F(CreateTarArchiveTest, FailuresLeaveAnExistingArchiveUntouched) {
  MakeSources(dir_);
  // Named strings rather than temporaries, because the cases keep pointers into them until the
  // last call.
  const std::string f = dir_ / "f", missing = dir_ / "missing", subdir = dir_ / "subdir",
                    fifo = dir_ / "fifo", big = dir_ / "big";
  // For each member the name is checked first, then the path, then the file. Clashes between names
  // are looked for once every member has passed, over the full set, so "runs/a/b" before "runs/a"
  // is refused just like the reverse order.
  struct Case {
    const char* label;
    std::vector<CratelingMember> members;
    int want;
  } cases[] = {
      {"null name", {{f.c_str(), "a"}, {f.c_str(), nullptr}}, kTarBadName},
      {"absolute name", {{f.c_str(), "/etc/cron.d/x"}}, kTarBadName},
      {"name climbing out", {{f.c_str(), "runs/../../x"}}, kTarBadName},
      {"empty name", {{f.c_str(), ""}}, kTarBadName},
      {"name given twice", {{f.c_str(), "a"}, {f.c_str(), "b"}, {f.c_str(), "a"}}, kTarBadName},
      {"file where a folder goes", {{f.c_str(), "runs"}, {f.c_str(), "runs/a"}}, kTarBadName},
      {"folder where a file goes", {{f.c_str(), "runs/a/b"}, {f.c_str(), "runs/a"}},
       kTarBadName},
      {"null path", {{f.c_str(), "a"}, {nullptr, "b"}}, kTarMissingEntry},
      {"empty path", {{"", "a"}}, kTarMissingEntry},
      {"missing file", {{f.c_str(), "a"}, {missing.c_str(), "b"}}, kTarMissingEntry},
      {"file over 8 GiB - 1", {{big.c_str(), "big"}}, kTarFileTooLarge},
      {"directory", {{subdir.c_str(), "subdir"}}, kTarWriteFailed},
      {"FIFO", {{fifo.c_str(), "fifo"}}, kTarWriteFailed},
      {"device", {{"/dev/zero", "zero"}}, kTarWriteFailed},
  };
  const auto names_before =
      ExpectEachFailureLeavesTheArchive(dir_, cases,
                                        [&](const Case& c) { return Create(c.members); });
  const CratelingMember one{f.c_str(), "f"};
  // A null array is refused when the count says there are members; with a count of 0 the same null
  // is accepted further down.
  EXPECT_EQ(kTarNoList, CreateTarArchive(nullptr, 1, (dir_ / "out.tar").c_str(),
                                         Memory::Default()));
  EXPECT_EQ(kTarNoPath, CreateTarArchive(&one, 1, nullptr, Memory::Default()));
  EXPECT_EQ(kTarWriteFailed, CreateTarArchive(&one, 1, (dir_ / "no/dir/out.tar").c_str(),
                                              Memory::Default()));
  EXPECT_EQ(names_before, dir_.Names());
  // No members at all is an empty archive.
  ASSERT_EQ(kOk, CreateTarArchive(nullptr, 0, (dir_ / "out.tar").c_str(), Memory::Default()));
  EXPECT_EQ(std::string(1024, '\0'), ReadFile(dir_ / "out.tar"));
}

}  // namespace
}  // namespace crateling
