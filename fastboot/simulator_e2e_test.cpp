// The client against the device simulator process, through the real
// backend chooser and the loopback backend: plain and sparse flashing
// rebuild the partitions, the station hears the expected posts, and every
// device fault ends in its error text and handle state without a hang.
#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fastboot/client_fixture.h"
#include "fastboot/command_queue.h"
#include "fastboot/protocol.h"

extern char** environ;

namespace fastboot::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One hs-devsim process, registered in `device_dir`, stopped on
// destruction.
class SimulatorProcess {
 public:
  SimulatorProcess(const std::string& device_dir, const std::string& parts_dir,
                   const std::string& transcript, const std::string& log,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> args = {HS_DEVSIM_PATH,  "--device-dir", device_dir,
                                     "--partitions",  parts_dir,      "--transcript",
                                     transcript};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(posix_spawn(&pid_, HS_DEVSIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[1024];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      std::string text(line);
      if (text.rfind("interface ", 0) == 0) {
        interface_path_ = text.substr(10, text.size() - 11);
      }
      if (text.rfind("ready", 0) == 0) break;
    }
  }
  ~SimulatorProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (out_ != nullptr) std::fclose(out_);
  }
  const std::string& interface_path() const { return interface_path_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string interface_path_;
};

class SimulatorTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    State().driver = DefaultUsbDriver();
    char dir[] = "/tmp/hs-fbsim.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directory(root_ + "/devices");
    fs::permissions(root_ + "/devices", fs::perms::owner_all);
    fs::create_directory(root_ + "/parts");
    const char* saved = std::getenv("HOLLOWSTAVE_DEVICE_DIR");
    had_dir_ = saved != nullptr;
    saved_dir_ = saved ? saved : "";
    setenv("HOLLOWSTAVE_DEVICE_DIR", (root_ + "/devices").c_str(), 1);
  }
  void TearDown() override {
    simulator_.reset();
    fs::remove_all(root_);
    if (had_dir_) {
      setenv("HOLLOWSTAVE_DEVICE_DIR", saved_dir_.c_str(), 1);
    } else {
      unsetenv("HOLLOWSTAVE_DEVICE_DIR");
    }
    ClientTest::TearDown();
  }

  UsbHandle* StartAndOpen(const std::vector<std::string>& extra) {
    simulator_.reset();
    simulator_ = std::make_unique<SimulatorProcess>(
        root_ + "/devices", root_ + "/parts", root_ + "/transcript",
        root_ + "/devsim.log", extra);
    EXPECT_FALSE(simulator_->interface_path().empty());
    UsbHandle* handle = OpenUsbByName(WidenPath(simulator_->interface_path()).c_str());
    EXPECT_NE(handle, nullptr) << "last error " << GetLastError();
    return handle;
  }
  std::string Partition(const std::string& name) {
    return ReadFile(root_ + "/parts/" + name);
  }
  std::vector<std::string> TranscriptCommands() {
    std::vector<std::string> commands;
    std::istringstream lines(ReadFile(root_ + "/transcript"));
    for (std::string line; std::getline(lines, line);) {
      commands.push_back(line.substr(0, line.find('\t')));
    }
    return commands;
  }

  std::string root_;
  std::string saved_dir_;
  bool had_dir_ = false;
  std::unique_ptr<SimulatorProcess> simulator_;
};

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(SimulatorTest, PlainFlashOfBoot) {
  UsbHandle* handle = StartAndOpen({"--var", "version=HS-1.2"});
  ASSERT_NE(handle, nullptr);
  char response[65];
  EXPECT_EQ(GetVar(handle, response, "%s", "version"), 0);
  EXPECT_STREQ(response, "HS-1.2");

  const std::string image = RandomBytes(3 * 1048576 + 123, 1);
  State().progress.image_size = static_cast<uint32_t>(image.size());
  FastbootAction* download = AppendAction(ActionKind::kDownload, "%s", "");
  download->data = image.data();
  download->size = static_cast<uint32_t>(image.size());
  AppendAction(ActionKind::kCommand, "flash:%s", "boot");
  EXPECT_EQ(ExecuteQueue(handle), 0) << ErrorText();
  ClearActionQueue();

  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{1008, 33, 66, 99, 100, 1000}));
  EXPECT_EQ(Partition("boot"), image);
  EXPECT_EQ(SendCommand("reboot", handle, 0, nullptr), 0);
  CloseUsbHandle(handle);
  EXPECT_EQ(TranscriptCommands(),
            (std::vector<std::string>{"getvar:version", "download:0030007b",
                                      "flash:boot", "reboot"}));
}

struct SparseDeleter {
  void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};

TEST_F(SimulatorTest, SparsePiecesOfSystemRebuildTheWholeImage) {
  // Data, a zero run and a repeated word, so that the pieces carry raw,
  // fill and don't-care chunks; split to fit a 1 MiB download buffer.
  std::string image = RandomBytes(5 * 1048576, 2);
  std::memset(image.data() + 1048576, 0, 2 * 1048576);
  for (size_t i = 4 * 1048576; i < 4 * 1048576 + 65536; i += 4) {
    std::memcpy(image.data() + i, "\x5a\xa5\x5a\xa5", 4);
  }
  const std::string path = root_ + "/system.img";
  std::ofstream(path, std::ios::binary) << image;
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::unique_ptr<sparse_file, SparseDeleter> whole(sparse_file_import_auto(fd, false, false));
  ASSERT_NE(whole, nullptr);
  const int count = sparse_file_resparse(whole.get(), 1048576, nullptr, 0);
  ASSERT_GT(count, 1);
  std::vector<sparse_file*> pieces(static_cast<size_t>(count));
  ASSERT_EQ(sparse_file_resparse(whole.get(), 1048576, pieces.data(), count), count);

  UsbHandle* handle = StartAndOpen({"--max-download", "0x100000"});
  ASSERT_NE(handle, nullptr);
  for (sparse_file* piece : pieces) {
    AppendAction(ActionKind::kSparseDownload, "%s", "")->data = piece;
    AppendAction(ActionKind::kCommand, "flash:%s", "system");
  }
  EXPECT_EQ(ExecuteQueue(handle), 0) << ErrorText();
  ClearActionQueue();
  for (sparse_file* piece : pieces) sparse_file_destroy(piece);
  ::close(fd);

  EXPECT_TRUE(Partition("system") == image) << "partition differs from the image";
  std::vector<int64_t> expected;
  for (int i = 0; i < count; ++i) {
    expected.insert(expected.end(), {0, 100, 100, 0, 1006, 1000, 0, 1006});
  }
  EXPECT_EQ(window_.LParams(), expected);
  CloseUsbHandle(handle);
}

TEST_F(SimulatorTest, DeviceFaultsEndInTheirTextAndHandleState) {
  const std::string gone = "error 6: the handle is invalid";
  struct Case {
    std::vector<std::string> fault;
    bool download;  // else getvar:product
    std::string error;
    bool closed;
  };
  const Case cases[] = {
      {{"fail getvar:product value=not allowed"}, false, "remote: not allowed", false},
      {{"fail getvar:product value="}, false, "remote failure", false},
      {{"short getvar:product value=OK"}, false, "status malformed (2 bytes)", true},
      {{"unknown getvar:product value=WHAT"}, false, "unknown status code", true},
      {{"data getvar:product"}, false, "unknown status code", true},
      {{"drop getvar:product"}, false, "status read failed (" + gone + ")", true},
      // Silent past several read time-outs, then gone: the retries end.
      {{"hangup getvar:product value=2500"}, false, "status read failed (" + gone + ")", true},
      {{"oversize download:*"}, true, "data size too large", true},
      {{"drop download:* at=final"}, true, "status read failed (" + gone + ")", true},
      {{"fail download:* at=final value=bad image"}, true, "remote: bad image", false},
      {{"flood getvar:product"}, false, "no final status after 10000 INFO lines", true},
      {{"flood download:* at=final"}, true, "no final status after 10000 INFO lines", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[0]);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    std::vector<std::string> args;
    for (const std::string& f : c.fault) args.insert(args.end(), {"--fault", f});
    UsbHandle* handle = StartAndOpen(args);
    ASSERT_NE(handle, nullptr);
    const std::string image(70000, 'f');
    char response[65];
    const int result = c.download ? DownloadData(handle, image.data(), 70000)
                                  : GetVar(handle, response, "product");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ErrorText(), c.error);
    EXPECT_EQ(Released(), c.closed);
    if (!c.closed) {
      // The connection is still good for the next command.
      EXPECT_EQ(GetVar(handle, response, "serialno"), 0);
      CloseUsbHandle(handle);
    }
  }
}

TEST_F(SimulatorTest, CutDownloadClosesTheHandle) {
  UsbHandle* handle = StartAndOpen({"--fault", "cut download:* value=100000"});
  ASSERT_NE(handle, nullptr);
  const std::string image(8 * 1048576, 'c');
  EXPECT_EQ(DownloadData(handle, image.data(), static_cast<uint32_t>(image.size())), -1);
  // The device takes all the data before it goes, so the status read is
  // where the client notices.
  const std::string text = ErrorText();
  EXPECT_EQ(text.rfind("status read failed (", 0), 0u) << text;
  EXPECT_TRUE(Released());
}

}  // namespace
}  // namespace fastboot::testing
