// Interoperability with the real tools: gzip and pigz read what GzipFile
// writes and write what UnGzipFile reads; GNU tar, bsdtar and Python's tarfile read
// what CreateTarFile writes, long and non-ASCII names included, and extract
// what CreateTarArchive writes readable, folders and long paths included.
// Needs gzip, pigz, tar, bsdtar and python3 on the PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "archive/gzip_file.h"
#include "archive/result_codes.h"
#include "archive/tar_file.h"
#include "archive/test_support.h"

namespace crateling {
namespace {

using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDir;
using testing::ShellQuote;
using testing::WriteFile;

// Checks the archive code against outside tools, in both directions for gzip and as a writer for
// tar. A test puts its sources in the scratch directory, calls the library, passes a shell command
// to RunTool and compares exit status, listings and extracted bytes with the data it kept in
// memory. The two tar fixtures build out.tar in SetUp from files_, and their tests walk that list
// again as the expected content, so its order is also the order expected in the archive. The
// current directory is process-wide state that one of them changes and restores.
class InteropTest : public ::testing::Test {
 protected:
  std::string Q(const std::string& name) { return ShellQuote(dir_ / name); }
  ScratchDir dir_;
};

TEST_F(InteropTest, GzipAcceptsOurMembers) {
  // The mixed case changes from random to zeros seven bytes into the second chunk, so neither
  // change of content falls on a chunk boundary. Its 262151 + 262144 + 524287 = 1048582 bytes are
  // four chunks and a last one of six bytes.
  struct Case {
    const char* label;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\xff"},
      {"random", testing::RandomBytes(3 * kGzipBlockSize + 5)},
      {"zeros, a multiple of the chunk size", std::string(4 * kGzipBlockSize, '\0')},
      {"random and zeros across chunks",
       testing::RandomBytes(kGzipChunkSize + 7) + std::string(kGzipChunkSize, '\0') +
           testing::RandomBytes(2 * kGzipChunkSize - 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(dir_ / "in", c.data);
    ASSERT_EQ(kOk, GzipFile((dir_ / "in").c_str(), (dir_ / "in.gz").c_str(),
                            Memory::Default()));
    std::string output;
    // -t makes gzip check the stream, checksum and length without writing a file; the -dc runs
    // then compare the content itself.
    EXPECT_EQ(0, RunTool("gzip -t " + Q("in.gz"), &output)) << output;
    ASSERT_EQ(0, RunTool("gzip -dc " + Q("in.gz") + " > " + Q("back"), &output)) << output;
    EXPECT_TRUE(ReadFile(dir_ / "back") == c.data);
    // The redirection truncates "back" first, so this compares pigz's own output and not what gzip
    // left there.
    ASSERT_EQ(0, RunTool("pigz -dc " + Q("in.gz") + " > " + Q("back"), &output)) << output;
    EXPECT_TRUE(ReadFile(dir_ / "back") == c.data);
  }
}

TEST_F(InteropTest, RestoresWhatGzipAndPigzWrite) {
  // The 4200000 bytes need a fifth block of UnGzipFile, 4194304 being four. Data that cannot be
  // compressed surrounds a run that shrinks to almost nothing.
  const std::string data = testing::RandomBytes(1500000) + std::string(2000000, 'z') +
                           testing::RandomBytes(700000, 9);
  WriteFile(dir_ / "data.bin", data);
  WriteFile(dir_ / "other", "second member");
  // -c writes to standard output and keeps the source for the next case. In the last command >>
  // appends a second member, yet the expected result stays the first one's data.
  struct Case {
    const char* label;
    std::string command;
  } cases[] = {
      // gzip stores the file's name and time; -n stores neither.
      {"gzip -6", "gzip -6 -c " + Q("data.bin") + " > " + Q("made.gz")},
      {"gzip -9 -n", "gzip -9 -n -c " + Q("data.bin") + " > " + Q("made.gz")},
      {"pigz", "pigz -c " + Q("data.bin") + " > " + Q("made.gz")},
      {"two members",
       "gzip -c " + Q("data.bin") + " > " + Q("made.gz") + " && gzip -c " + Q("other") +
           " >> " + Q("made.gz")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string output;
    ASSERT_EQ(0, RunTool(c.command, &output)) << output;
    // Fatal, so that a failed call ends the test before "restored" from an earlier case could be
    // compared.
    ASSERT_EQ(kOk, UnGzipFile((dir_ / "made.gz").c_str(), (dir_ / "restored").c_str(),
                              Memory::Default()));
    EXPECT_TRUE(ReadFile(dir_ / "restored") == data);
  }
}

class TarInteropTest : public InteropTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::mkdir((dir_ / "src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir_ / "x").c_str(), 0755));
    // Listed paths hold at most 259 characters: the longest names are
    // listed relative to the scratch directory.
    ASSERT_NE(nullptr, ::getcwd(cwd_, sizeof cwd_));
    // Changes the directory of the whole process, which is why TearDown must go back to the one
    // saved in cwd_.
    ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
    // Both names are cut badly by a 100-byte field. After the "x", each two-byte character starts
    // at an even byte, so byte 100 is the first half of one; 33 three-byte characters take 99
    // bytes, so byte 100 starts the 34th.
    std::string e_acute, euro;
    for (int i = 0; i < 60; ++i) e_acute += "\xC3\xA9";
    for (int i = 0; i < 40; ++i) euro += "\xE2\x82\xAC";
    // Tar works in records of 512 bytes: block.bin fills one and needs no padding, block_plus.bin
    // needs 511 bytes of it, and empty.bin has a header without data. big.img runs 100 bytes past
    // the third copy block.
    files_ = {
        {"empty.bin", ""},
        {"block.bin", testing::RandomBytes(512, 4)},
        {"block_plus.bin", testing::RandomBytes(513, 5)},
        {"big.img", testing::RandomBytes(3 * kTarCopyBlockSize + 100, 6)},
        // Names that a 100-byte field alone would make one and the same.
        {std::string(100, 'L'), "100"},
        {std::string(101, 'L'), "101"},
        {std::string(255, 'L'), "255"},
        // Long names whose 100th byte falls inside a character.
        {"x" + e_acute, "2-byte characters"},
        {euro, "3-byte characters"},
    };
    // One string holds all the paths, each ended by an asterisk. The 255-byte name is listed as
    // "src\" plus the name, 259 characters and thus exactly at the limit; with the scratch
    // directory in front it would not fit.
    std::string list;
    for (const File& f : files_) {
      WriteFile(dir_ / ("src/" + f.name), f.data);
      // Stored the way the station passes them: backslash paths.
      list += (f.name.size() > 200 ? "src\\" : dir_.path() + "\\src\\") + f.name + "*";
    }
    ASSERT_EQ(kOk, CreateTarFile(list.c_str(), (dir_ / "out.tar").c_str(),
                                 Memory::Default()));
  }
  // Runs before the fixture's members are destroyed, so the process has left the scratch directory
  // by the time dir_ goes.
  void TearDown() override { ASSERT_EQ(0, ::chdir(cwd_)); }

  // Every reader extracts every file under its whole name, with its content.
  void ExpectExtracted(const std::string& extract_command) {
    std::string output;
    // The archive stores mode 0 for its files, so without the chmod an ordinary user could not
    // read what was extracted.
    ASSERT_EQ(0, RunTool(extract_command + " && chmod -R u+rw " + Q("x"), &output)) << output;
    for (const File& f : files_) {
      SCOPED_TRACE(f.name);
      EXPECT_TRUE(ReadFile(dir_ / ("x/" + f.name)) == f.data);
    }
    // Names cut to the same 100 bytes would overwrite each other and lower the count; a helper
    // entry extracted as a file of its own would raise it.
    EXPECT_EQ(files_.size(), std::distance(std::filesystem::directory_iterator(dir_ / "x"),
                                           std::filesystem::directory_iterator()))
        << "no file under another name";
  }

  struct File {
    std::string name;
    std::string data;
  };
  std::vector<File> files_;
  char cwd_[4096] = {};
};

// UTF-8 names are shown and written as they are.
const std::string kLocale = "LC_ALL=C.UTF-8 ";

TEST_F(TarInteropTest, GnuTarListsAndExtractsOurArchive) {
  std::string listing;
  // The literal style keeps tar from quoting or escaping names, so that they can be compared byte
  // for byte.
  ASSERT_EQ(0, RunTool(kLocale + "tar --quoting-style=literal -tvf " + Q("out.tar"), &listing))
      << listing;
  std::istringstream lines(listing);
  for (const File& f : files_) {
    SCOPED_TRACE(f.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << listing;
    // "---------- 1750/mkgroup 513 2024-01-01 12:00 block_plus.bin"
    EXPECT_EQ(0u, line.find("---------- 1750/mkgroup ")) << line;
    // The spaces on both sides keep a size of 512 from matching inside a longer number.
    EXPECT_NE(std::string::npos, line.find(" " + std::to_string(f.data.size()) + " ")) << line;
    // The name must end the line: in a line of 60 characters, "block.bin" with its 9 has to start
    // at 51. A name that is not found gives npos + 1, which wraps to 0 and fails as well.
    EXPECT_EQ(line.size() - f.name.size(), line.rfind(" " + f.name) + 1) << line;
  }
  // A further line would mean that an entry used to carry a long name shows up as a member.
  // `lines` has its own copy of the text, so `listing` can take the leftover.
  EXPECT_FALSE(std::getline(lines, listing)) << "one line per file";
  ExpectExtracted(kLocale + "tar -xf " + Q("out.tar") + " -C " + Q("x"));
}

TEST_F(TarInteropTest, BsdtarListsAndExtractsOurArchive) {
  std::string listing;
  ASSERT_EQ(0, RunTool(kLocale + "bsdtar -tf " + Q("out.tar"), &listing)) << listing;
  std::string want;
  for (const File& f : files_) want += f.name + "\n";
  // Without -v bsdtar prints bare names, so one comparison covers spelling, order and number of
  // entries.
  EXPECT_EQ(want, listing);
  ExpectExtracted(kLocale + "bsdtar -xf " + Q("out.tar") + " -C " + Q("x"));
}

TEST_F(TarInteropTest, PythonTarfileReadsOurArchive) {
  // The arguments after the archive alternate between stored name and source path, which the
  // slices [0::2] and [1::2] separate again. "r:" accepts only an uncompressed archive. A failed
  // assertion ends Python with a nonzero status and puts the differing values in the output.
  WriteFile(dir_ / "check.py", R"PY(
import os, sys, tarfile
archive, pairs = sys.argv[1], sys.argv[2:]
with tarfile.open(archive, "r:") as tar:
    members = tar.getmembers()
    assert len(members) == len(pairs) // 2, [m.name for m in members]
    for m, name, source in zip(members, pairs[0::2], pairs[1::2]):
        data = open(source, "rb").read()
        got = (m.name, m.size, m.mode, m.uid, m.gid, m.uname, m.gname, m.isreg(), m.mtime)
        want = (name, len(data), 0, 1750, 0, "", "mkgroup", True,
                int(os.stat(source).st_mtime))
        assert got == want, (got, want)
        assert tar.extractfile(m).read() == data, name
print("ok")
)PY");
  std::string command = kLocale + "python3 " + Q("check.py") + " " + Q("out.tar");
  for (const File& f : files_) {
    command += " " + ShellQuote(f.name) + " " + Q("src/" + f.name);
  }
  std::string output;
  EXPECT_EQ(0, RunTool(command, &output)) << output;
  // The script prints this after its last check, so it also shows that the loop ran to the end.
  EXPECT_EQ("ok\n", output);
}

// A day of station logs as the station packs it: files at the top, run
// logs in a folder, sources below a path far longer than 259 characters.
class TarArchiveInteropTest : public InteropTest {
 protected:
  void SetUp() override {
    std::string folder = dir_.path();
    // Each level adds 121 characters, 363 for the three, which takes the sources past 259 whatever
    // the scratch path is. A single component stays below the usual limit of 255 bytes.
    for (int i = 0; i < 3; ++i) {
      folder += "/" + std::string(120, 's');
      ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    }
    // Three files share the folder "runs", which is not listed itself; the tests expect one entry
    // for it. The last name has 155 bytes, more than tar's 100-byte name field holds.
    files_ = {{"android_firm.txt", "day log\n", ""},
              {"runs/091500_port1_77-1.txt", testing::RandomBytes(700, 7), ""},
              {"runs/091500_port1_77-1.result.json", "{\"result\":\"done\"}", ""},
              {"runs/" + std::string(150, 'r'), "long name", ""}};
    std::vector<CratelingMember> members;
    for (size_t i = 0; i < files_.size(); ++i) {
      File& f = files_[i];
      f.path = folder + "/source" + std::to_string(i);
      WriteFile(f.path, f.data);
      // The owner only, as the station's user keeps its logs.
      ASSERT_EQ(0, ::chmod(f.path.c_str(), 0600));
      // The member holds bare pointers into the strings of files_, so files_ must neither grow nor
      // change until CreateTarArchive has returned.
      members.push_back({f.path.c_str(), f.name.c_str()});
    }
    ASSERT_EQ(kOk, CreateTarArchive(members.data(), members.size(),
                                    (dir_ / "out.tar").c_str(), Memory::Default()));
    ASSERT_EQ(0, ::mkdir((dir_ / "x").c_str(), 0755));
  }

  struct File {
    std::string name;
    std::string data;
    std::string path;  // the source, set up by SetUp
  };
  std::vector<File> files_;
};

TEST_F(TarArchiveInteropTest, GnuTarListsModesAndOwners) {
  std::string listing;
  ASSERT_EQ(0, RunTool("tar -tvf " + Q("out.tar"), &listing)) << listing;
  std::istringstream lines(listing);
  // Five lines for four files: the entry for "runs/" comes right before the first file inside it
  // and is not repeated for the others. The sources have mode 0600, so 0644 here shows that the
  // archive does not copy their permissions.
  const std::string want_prefixes[] = {"-rw-r--r-- root/root ", "drwxr-xr-x root/root ",
                                       "-rw-r--r-- root/root ", "-rw-r--r-- root/root ",
                                       "-rw-r--r-- root/root "};
  // Runs parallel to want_prefixes; both must be changed together.
  const std::string want_names[] = {files_[0].name, "runs/", files_[1].name, files_[2].name,
                                    files_[3].name};
  for (size_t i = 0; i < std::size(want_names); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << listing;
    EXPECT_EQ(0u, line.find(want_prefixes[i])) << line;
    EXPECT_EQ(line.size() - want_names[i].size(), line.rfind(" " + want_names[i]) + 1) << line;
  }
  EXPECT_FALSE(std::getline(lines, listing)) << "one line per entry";
}

// What a user other than root gets: tar neither keeps the stored owner nor
// the stored bits past the umask. Every file must come out readable.
TEST_F(TarArchiveInteropTest, ExtractsReadableAsAnyUser) {
  // Run by root, GNU tar would restore owners and modes by default; the two options make it behave
  // as it does for an ordinary user.
  for (const std::string& tool : {std::string("tar --no-same-owner --no-same-permissions"),
                                  std::string("bsdtar")}) {
    SCOPED_TRACE(tool);
    std::string output;
    // Clearing "x" first keeps the second tool from passing on the first one's files. The umask is
    // set in the same command because it applies to that shell and the programs it starts.
    ASSERT_EQ(0, RunTool("rm -rf " + Q("x") + " && mkdir " + Q("x") + " && umask 022 && " +
                             tool + " -xf " + Q("out.tar") + " -C " + Q("x"),
                         &output))
        << output;
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir_ / "x/runs").c_str(), &st));
    // 022 takes no bits from 0755 or 0644, so the stored modes must come out unchanged.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    for (const File& f : files_) {
      SCOPED_TRACE(f.name);
      ASSERT_EQ(0, ::stat((dir_ / ("x/" + f.name)).c_str(), &st));
      EXPECT_EQ(0644u, st.st_mode & 07777);
      EXPECT_TRUE(ReadFile(dir_ / ("x/" + f.name)) == f.data);
    }
  }
}

TEST_F(TarArchiveInteropTest, PythonTarfileReadsModesNamesAndContents) {
  // Folders and files are checked separately, since just the files have a source to compare with.
  // tarfile drops the trailing slash, so the folder is "runs" here although tar lists it as
  // "runs/".
  WriteFile(dir_ / "check.py", R"PY(
import sys, tarfile
archive, pairs = sys.argv[1], sys.argv[2:]
with tarfile.open(archive, "r:") as tar:
    files = [m for m in tar.getmembers() if m.isreg()]
    folders = [(m.name, m.mode, m.uname, m.gname) for m in tar.getmembers() if m.isdir()]
    assert folders == [("runs", 0o755, "root", "root")], folders
    assert len(files) == len(pairs) // 2, [m.name for m in files]
    for m, name, source in zip(files, pairs[0::2], pairs[1::2]):
        got = (m.name, m.mode, m.uid, m.gid, m.uname, m.gname)
        assert got == (name, 0o644, 0, 0, "root", "root"), got
        assert tar.extractfile(m).read() == open(source, "rb").read(), name
print("ok")
)PY");
  std::string command = "python3 " + Q("check.py") + " " + Q("out.tar");
  // f.path is already a full path, so it is quoted directly; Q would put the scratch directory in
  // front of it a second time.
  for (const File& f : files_) command += " " + ShellQuote(f.name) + " " + ShellQuote(f.path);
  std::string output;
  EXPECT_EQ(0, RunTool(command, &output)) << output;
  EXPECT_EQ("ok\n", output);
}

}  // namespace
}  // namespace crateling
