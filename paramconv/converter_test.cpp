// The conversion with a profile writer that fails part-way (a fault the real
// writer cannot be made to show on demand), and the real profile writer's
// own file handling that the INI file relies on.
#include "paramconv/converter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "paramconv/test_support.h"

namespace paramconv {
namespace {

namespace fs = std::filesystem;

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hs_converter_test_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  std::string dir_;
};

// Fails the profile write with the given 1-based number.
class FailingWriterEnv : public platform::EnvWrapper {
 public:
  explicit FailingWriterEnv(int fail_at)
      : EnvWrapper(platform::Env::Default()), fail_at_(fail_at) {}
  bool WriteProfileString(const std::string& path, std::string_view section,
                          std::string_view key, std::string_view value,
                          unsigned create_permissions) override {
    if (++calls_ == fail_at_) return false;
    return EnvWrapper::WriteProfileString(path, section, key, value,
                                          create_permissions);
  }

 private:
  int fail_at_;
  int calls_ = 0;
};

TEST_F(ConverterTest, AFailedWriteLeavesNoIniFile) {
  const std::string param =
      WriteFile("param.txt", testing::EncodeBase64(testing::Document(), 76));
  for (int fail_at : {1, 5, 9}) {
    SCOPED_TRACE(fail_at);
    WriteFile("term.ini", "older");
    FailingWriterEnv env(fail_at);
    EXPECT_EQ(kIniNotWritten, Convert(&env, param.c_str(), dir_.c_str(), "term.ini"));
    EXPECT_FALSE(fs::exists(Path("term.ini")));
    EXPECT_EQ(1u, FileCount()) << "only the parameter file remains";
  }
  FailingWriterEnv never(0);
  EXPECT_EQ(kOk, Convert(&never, param.c_str(), dir_.c_str(), "term.ini"));
  EXPECT_EQ(testing::IniText(), ReadFile(Path("term.ini")));
}

TEST_F(ConverterTest, IniNameThatCannotBeAFile) {
  const std::string param =
      WriteFile("param.txt", testing::EncodeBase64(testing::Document()));
  fs::create_directory(Path("taken"));
  for (const char* ini_name : {"", "taken", "missing\\term.ini"}) {
    SCOPED_TRACE(ini_name);
    EXPECT_EQ(kIniNotWritten,
              Convert(platform::Env::Default(), param.c_str(), dir_.c_str(), ini_name));
    EXPECT_EQ(2u, FileCount());
  }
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
