// The real POSIX environment, in a temporary directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/profile.h"
#include "platform/testing/file_size_limit.h"
#include "platform/testing/memory_env.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test has its own scratch directory, but env_ comes from Env::Default(), so what that Env
// has already read can outlast a single read. The order of the fields matters too: dir_ is
// initialised from scratch_, so scratch_ must stay declared before it.
class EnvPosixTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A file that can't be opened gives an empty string, which the trace check below relies on when
  // nothing was reported.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Env* env_ = Env::Default();
  platform::testing::ScratchDir scratch_{"hs_env_test"};
  const std::string dir_ = scratch_.path();
};

TEST_F(EnvPosixTest, ProfileDefaultsAndCuts) {
  const std::string text =
      "[S]\r\nlong=" + std::string(300, 'x') + "\r\nn= 12\r\nbad=x1\r\nempty=\r\n";
  const std::string path = Write("a.ini", text);
  // The in-memory Env of the tests and fuzz targets answers as the real one.
  testing::MemoryEnv memory;
  // The same path is registered in memory, so one set of expectations serves both.
  memory.SetFile(path, text);
  for (Env* env : {env_, static_cast<Env*>(&memory)}) {
    SCOPED_TRACE(env == env_ ? "POSIX Env" : "MemoryEnv");
    // The last argument counts a terminating NUL: of the 300 x's, 256 leaves 255 and 4 leaves 3.
    EXPECT_EQ(std::string(255, 'x'), env->GetProfileString(path, "s", "long", "", 256));
    EXPECT_EQ("xxx", env->GetProfileString(path, "s", "long", "", 4));
    EXPECT_EQ("dflt", env->GetProfileString(path, "s", "none", "dflt"));
    EXPECT_EQ("dflt", env->GetProfileString(dir_ + "/missing.ini", "s", "n", "dflt"));
    EXPECT_EQ(12, env->GetProfileInt(path, "S", "N", -1));
    // The default stands in only for a missing or empty value. "x1" is present but starts with no
    // digit, so it parses as 0.
    EXPECT_EQ(0, env->GetProfileInt(path, "S", "bad", -1));
    EXPECT_EQ(-1, env->GetProfileInt(path, "S", "empty", -1));
    EXPECT_EQ(-1, env->GetProfileInt(path, "S", "none", -1));
    EXPECT_EQ(-1, env->GetProfileInt(dir_, "S", "n", -1)) << "a directory reads as missing";
  }
}

TEST_F(EnvPosixTest, ProfileFilesTheReaderRefuses) {
  // Each refused file reads as missing and is named on standard error and
  // in the debug trace; a file that is merely odd reads normally.
  const std::string trace = dir_ + "/trace.txt";
  ::setenv("HOLLOWSTAVE_TRACE_FILE", trace.c_str(), 1);
  const std::string fifo = dir_ + "/fifo.ini";
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string huge = Write("huge.ini", "[s]\r\nk=7\r\n");
  // Sparse: the size is what counts, so the test writes almost nothing.
  ASSERT_EQ(0, ::truncate(huge.c_str(), static_cast<off_t>(kMaxProfileBytes) + 1));
  const std::string at_bound = Write("bound.ini", "[s]\r\nk=7\r\n");
  // The zero bytes added after "k=7" form one last line without '=', which the parser skips, so k
  // still reads 7.
  ASSERT_EQ(0, ::truncate(at_bound.c_str(), static_cast<off_t>(kMaxProfileBytes)));
  struct Case {
    std::string path;
    // -1 is the default passed to GetProfileInt, so it means the file was treated as missing.
    int want;
    std::string report;  // empty: none
  } cases[] = {
      {Write("utf8.ini", "\xEF\xBB\xBF[s]\r\nk=7\r\n"), 7, ""},
      {Write("utf16le.ini", std::string("\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0\x37\0", 18)), -1,
       "in UTF-16; save it as ANSI or UTF-8 text"},
      {Write("utf16be.ini", std::string("\xFE\xFF\0[\0s\0]", 8)), -1,
       "in UTF-16; save it as ANSI or UTF-8 text"},
      {huge, -1, "larger than 16 MiB (16777217 bytes)"},
      {at_bound, 7, ""},
      {fifo, -1, ""},  // not a regular file, and the open must not block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new Env for each case has read nothing yet. The two lookups that follow must together give
    // one report, not two.
    const std::unique_ptr<Env> env = NewPosixEnv();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, env->GetProfileInt(c.path, "s", "k", -1));
    EXPECT_EQ(c.want, env->GetProfileInt(c.path, "s", "k", -1)) << "the file is read once";
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string report = "INI file '" + c.path + "' not read: " + c.report;
    EXPECT_EQ(c.report.empty() ? "" : report + "\n", err);
    // The trace is removed once read, so that the next case compares only its own line.
    const std::string traced = Read(trace);
    ::unlink(trace.c_str());
    EXPECT_EQ(c.report.empty() ? "" : std::to_string(::getpid()) + ":" + report + "\n", traced);
  }
  ::unsetenv("HOLLOWSTAVE_TRACE_FILE");
}

TEST_F(EnvPosixTest, ProfileBackslashPathsAreMapped) {
  fs::create_directories(dir_ + "/unzip/1");
  Write("unzip/1/newconfig.ini", "[GROUPCOUNT]\ncount=3\n");
  // Only part of the path uses backslashes, and the file has bare LF line ends; both must be
  // accepted.
  EXPECT_EQ(3, env_->GetProfileInt(dir_ + "/unzip\\1\\newconfig.ini", "GROUPCOUNT", "count", -1));
}

TEST_F(EnvPosixTest, ProfileIsParsedOncePerRun) {
  const std::string path = Write("once.ini", "[s]\nk=first\n");
  EXPECT_EQ("first", env_->GetProfileString(path, "s", "k", ""));
  // This changes the file behind the Env's back, so the lookup after it still gives the value from
  // the first parse. Only a write through WriteProfileString is expected to show up, as the next
  // test checks.
  Write("once.ini", "[s]\nk=second\n");
  EXPECT_EQ("first", env_->GetProfileString(path, "s", "k", ""));
}

TEST_F(EnvPosixTest, WriteProfileCreatesUpdatesAndInvalidates) {
  const std::string path = dir_ + "/out.ini";
  // Reading before the file exists matters: the Env must not go on answering "missing" after the
  // writes below.
  EXPECT_EQ("", env_->GetProfileString(path, "head", "K", ""));
  ASSERT_TRUE(env_->WriteProfileString(path, "head", "K", "v1", 0600));
  ASSERT_TRUE(env_->WriteProfileString(path, "body", "A", "x", 0600));
  ASSERT_TRUE(env_->WriteProfileString(path, "head", "K", "v2", 0600));
  // The third write replaced K where it stood, although [body] had been added after it by then.
  EXPECT_EQ("[head]\r\nK=v2\r\n[body]\r\nA=x\r\n", Read(path));
  EXPECT_EQ("v2", env_->GetProfileString(path, "head", "K", ""));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(env_->WriteProfileString(dir_ + "/no/such/dir/x.ini", "a", "b", "c", 0600));
}

TEST_F(EnvPosixTest, ExclusiveOpenModes) {
  const std::string path = Write("log.txt", "old\r\n");
  {
    // The inner scope closes the handle before the file is opened again; with a wait of 0, a
    // holder still in place would make that open fail.
    auto f = env_->OpenExclusive(path, OpenMode::kAppend, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(f->Write("new\r\n"));
  }
  EXPECT_EQ("old\r\nnew\r\n", Read(path));
  {
    auto f = env_->OpenExclusive(path, OpenMode::kReplace, 0);
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(f->Write("only\r\n"));
  }
  EXPECT_EQ("only\r\n", Read(path));
  EXPECT_EQ(nullptr, env_->OpenExclusive(dir_ + "/missing/dir/x", OpenMode::kAppend, 0));
}

TEST_F(EnvPosixTest, ExclusiveWriteIsWholeOrNothing) {
  // The file size limit makes the kernel write only part of a line, as a
  // full file system does.
  const std::string path = Write("full.txt", "kept line\r\n");
  // The kept line takes 11 of the 24 bytes, so 13 bytes of the 46-byte line would fit. Had they
  // stayed, the 6 bytes of "fits" would find no room. Each failing step returns its own number, so
  // exit_code tells which one it was.
  const int exit_code = platform::testing::WithFileSizeLimit(24, [&] {
    auto f = Env::Default()->OpenExclusive(path, OpenMode::kAppend, 0);
    if (f == nullptr) return 10;
    if (f->Write("2026-12-15 08:00:00 a line that does not fit\r\n")) return 11;
    // Passing the size limit gives EFBIG from the kernel, so ENOSPC has to come from the Env's own
    // handling of the short write.
    if (errno != ENOSPC) return 12;
    return f->Write("fits\r\n") ? 0 : 13;
  });
  EXPECT_EQ(0, exit_code);
  EXPECT_EQ("kept line\r\nfits\r\n", Read(path)) << "no torn line, the next one follows cleanly";
}

TEST_F(EnvPosixTest, ExclusiveFileTellsWhetherALineStarts) {
  struct Case {
    std::string text;
    bool at_line_start;
  } cases[] = {{"", true}, {"line\r\n", true}, {"2026-12-15 08", false}, {"a\r", false}};
  // An empty file counts as a line start, while a lone CR does not: the LF is what ends a line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write("ends.txt", c.text);
    EXPECT_EQ(c.at_line_start, env_->OpenExclusive(path, OpenMode::kAppend, 0)->AtLineStart());
  }
}

TEST_F(EnvPosixTest, ExclusiveOpenSaysWhyItFailed) {
  const std::string held = Write("held.txt", "");
  const int fd = ::open(held.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this one conflicts with the Env's separate
  // open even within one process.
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  struct Case {
    std::string path;
    int why;
  } cases[] = {
      {dir_ + "/missing/x", ENOENT},
      {dir_, EISDIR},
      {held, EWOULDBLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that a value left by the previous case can't satisfy the check.
    errno = 0;
    EXPECT_EQ(nullptr, env_->OpenExclusive(c.path, OpenMode::kAppend, 0));
    EXPECT_EQ(c.why, errno);
  }
  ::close(fd);
}

TEST_F(EnvPosixTest, ExclusiveOpenWaitsForHolderThenGivesUp) {
  const std::string path = Write("held.txt", "");
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  EXPECT_EQ(nullptr, env_->OpenExclusive(path, OpenMode::kReplace, 50));
  ::close(fd);
  // Closing the only descriptor dropped the lock, so the same call now succeeds.
  auto f = env_->OpenExclusive(path, OpenMode::kReplace, 50);
  EXPECT_NE(nullptr, f);
}

TEST_F(EnvPosixTest, ExclusiveOpenDoesNotFollowLinks) {
  const std::string target = Write("target.txt", "keep");
  const std::string link = dir_ + "/link.txt";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  // kReplace would empty the target if the link were followed, so the target's text shows whether
  // it was.
  EXPECT_EQ(nullptr, env_->OpenExclusive(link, OpenMode::kReplace, 0));
  EXPECT_EQ("keep", Read(target));
}

TEST_F(EnvPosixTest, CommandLineQuotesTheAbsoluteProgramPath) {
  const std::string line = env_->CommandLine();
  ASSERT_GE(line.size(), 3u);
  EXPECT_EQ('"', line[0]);
  EXPECT_EQ('/', line[1]);
  // The search starts at 1 to skip the opening quote. For "/bin/x" in quotes, close is 7 and the 6
  // characters from index 1 are the path.
  const size_t close = line.find('"', 1);
  ASSERT_NE(std::string::npos, close);
  EXPECT_TRUE(fs::exists(line.substr(1, close - 1)));
}

TEST_F(EnvPosixTest, FilesAndDirectories) {
  EXPECT_FALSE(env_->PathExists(dir_ + "\\log"));
  EXPECT_TRUE(env_->CreateDirectory(dir_ + "\\log"));
  EXPECT_TRUE(env_->PathExists(dir_ + "/log"));
  // Only the last component is created; a missing parent is a failure.
  EXPECT_FALSE(env_->CreateDirectory(dir_ + "\\missing\\day"));
  EXPECT_EQ("a/b/c", MapPath("a\\b/c"));
  // Either kind of separator counts: the backslash at index 3 comes after the slash at 1.
  EXPECT_EQ(3u, LastSeparator("a/b\\c"));
}

TEST(StationWindowTest, NullHandleReachesNobody) {
  // There is no result to check here; the call only has to return.
  PostMessage(nullptr, 1138, 1, 2);
  EXPECT_EQ(0, SendCopyData(nullptr, 1, 0, "x", 1));
}

}  // namespace
}  // namespace platform
