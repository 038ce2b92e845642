// The conversion's INI writing when the write fails part-way or the name is
// taken, and the real profile writer's own file handling, whose bytes the
// INI file keeps.
#include "paramconv/converter.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "paramconv/test_support.h"
#include "platform/testing/scratch_dir.h"

namespace paramconv {
namespace {

namespace fs = std::filesystem;

class ConverterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t FileCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  platform::testing::ScratchDir scratch_{"hs_converter_test"};
  const std::string dir_ = scratch_.path();
};

// A write that fails part-way: the file size limit lets the document's
// private file through whole but cuts the INI file, which is longer.
TEST_F(ConverterTest, AFailedWriteLeavesNoIniFile) {
  const std::string xml =
      "<r><head><x>S</x></head><body><a>1</a><b>2</b><c>3</c><d>4</d><e>5</e>"
      "<f>6</f><g>7</g><h>8</h></body></r>";
  const testing::Values values = {"S", "1", "2", "3", "4", "5", "6", "7", "8"};
  ASSERT_GT(testing::IniText(values).size(), xml.size());
  const std::string param = WriteFile("param.txt", testing::EncodeBase64(xml));
  WriteFile("term.ini", "older");

  struct rlimit old_limit {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit limit = old_limit;
  limit.rlim_cur = xml.size();
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
  const Result result = Convert(platform::Env::Default(), param.c_str(), dir_.c_str(), "term.ini");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(kIniNotWritten, result);
  EXPECT_FALSE(fs::exists(Path("term.ini")));
  EXPECT_EQ(1u, FileCount()) << "only the parameter file remains";
  EXPECT_EQ(kOk, Convert(platform::Env::Default(), param.c_str(), dir_.c_str(), "term.ini"));
  EXPECT_EQ(testing::IniText(values), ReadFile(Path("term.ini")));
}

TEST_F(ConverterTest, IniNameThatCannotBeAFile) {
  const std::string param =
      WriteFile("param.txt", testing::EncodeBase64(testing::Document()));
  fs::create_directory(Path("taken"));
  EXPECT_EQ(kIniNotWritten,
            Convert(platform::Env::Default(), param.c_str(), dir_.c_str(), "taken"));
  EXPECT_EQ(2u, FileCount());
}

// The profile writer builds the INI file line by line: in-place updates,
// CR LF line ends, permissions, and no line smuggled in through a value.
TEST_F(ConverterTest, ProfileWriterFileHandling) {
  platform::Env* env = platform::Env::Default();
  const std::string ini = Path("w.ini");
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(env->WriteProfileString(ini, "head", "A", "1", 0640));
  ::umask(old_umask);
  ASSERT_TRUE(env->WriteProfileString(ini, "body", "B", "2", 0600));
  ASSERT_TRUE(env->WriteProfileString(ini, "HEAD", "a", "one", 0600));
  ASSERT_TRUE(env->WriteProfileString(ini, "head", "C", " spaced ", 0600));
  EXPECT_EQ("[head]\r\na=one\r\nC= spaced \r\n[body]\r\nB=2\r\n", ReadFile(ini));
  struct stat st {};
  ASSERT_EQ(0, ::stat(ini.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777) << "created with the asked mode, kept on update";

  struct Case {
    const char* section;
    const char* key;
    std::string value;
  } refused[] = {
      {"body", "B", "x\r\n[head]\r\na=evil"},
      {"body", "B", "x\ny"},
      {"body", "B", "x\ry"},
      {"body", "B", std::string("x\0y", 3)},
      {"body", "K\nX", "v"},
      {"bo]\r\n[dy", "K", "v"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::EncodeBase64(c.value));
    EXPECT_FALSE(env->WriteProfileString(ini, c.section, c.key, c.value, 0600));
  }
  EXPECT_EQ("[head]\r\na=one\r\nC= spaced \r\n[body]\r\nB=2\r\n", ReadFile(ini));
  EXPECT_EQ(1u, FileCount()) << "no temporary file left beside the INI file";
}

}  // namespace
}  // namespace paramconv
