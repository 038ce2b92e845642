// Image flashing against the device simulator: plain and sparse flashes
// rebuild the partition, the limit is asked once per flash, the station
// hears 0 to 100 per transfer, and every fatal case ends the process with
// its message. Faults a real device cannot show on demand use the scripted
// driver.
#include "fastboot/flash_image.h"

#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "fastboot/client_fixture.h"
#include "fastboot/command_queue.h"
#include "fastboot/devsim_process.h"
#include "fastboot/protocol.h"
#include "platform/byte_order.h"
#include "platform/station_messages.h"

namespace fastboot::testing {
namespace {

constexpr size_t kMiB = 1048576;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Random data, a zero run and a repeated word, so that the pieces carry
// raw, fill and skipped blocks.
std::string MixedImage(size_t size, unsigned seed) {
  std::string image = RandomBytes(size, seed);
  std::memset(image.data() + kMiB, 0, 2 * kMiB);
  for (size_t i = 4 * kMiB; i < 4 * kMiB + 65536; i += 4) {
    std::memcpy(image.data() + i, "\x5a\xa5\x5a\xa5", 4);
  }
  return image;
}

struct SparseDeleter {
  void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};

// Writes a 5 MiB image in the sparse format: data, a zero fill, data, and a
// skipped tail. Returns its expansion (the skipped tail reads as zeros on
// a fresh partition).
std::string WriteSparseFile(const std::string& path) {
  static const std::string head = RandomBytes(kMiB, 7);
  static const std::string middle = RandomBytes(kMiB, 8);
  std::unique_ptr<sparse_file, SparseDeleter> s(sparse_file_new(4096, 5 * kMiB));
  sparse_file_add_data(s.get(), const_cast<char*>(head.data()), kMiB, 0);
  sparse_file_add_fill(s.get(), 0, 2 * kMiB, 256);
  sparse_file_add_data(s.get(), const_cast<char*>(middle.data()), kMiB, 768);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(sparse_file_write(s.get(), fd, false, true, false), 0);
  ::close(fd);
  return head + std::string(2 * kMiB, '\0') + middle + std::string(kMiB, '\0');
}

uint32_t AnnouncedSize(const std::string& command) {
  return static_cast<uint32_t>(std::stoul(command.substr(9), nullptr, 16));
}

class FlashTest : public SimulatorTest {
 protected:
  // Starts the simulator and opens it through the real backends.
  UsbHandle* StartDevice(const std::vector<std::string>& options) {
    UsbHandle* handle = OpenUsbByName(State(), WidenPath(StartSimulator(options)).c_str());
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  std::string ImagePath(const std::string& name) { return sim_->root() + "/" + name; }
  int Flash(UsbHandle* handle, const char* partition, const std::string& path) {
    return FlashImage(State(), handle, partition, path.c_str(), &window_, kPort);
  }
};

// Keeps every byte it is fed and answers with `verdict`.
class RecordingCheck : public ImageCheck {
 public:
  explicit RecordingCheck(std::string verdict) : verdict_(std::move(verdict)) {}
  void Update(const void* data, size_t size) override {
    seen.append(static_cast<const char*>(data), size);
  }
  std::string Judge() override {
    ++judged;
    return verdict_;
  }
  std::string seen;
  int judged = 0;

 private:
  std::string verdict_;
};

// A check sees the file's bytes in order, once, whatever form they travel
// in; a verdict refuses the image before its last flash command (a sparse
// image's final piece's) and is the flash's failure text.
TEST_F(FlashTest, ACheckSeesEveryByteAndRefusesBeforeTheLastFlashCommand) {
  struct Case {
    const char* name;
    std::string image;
    size_t flash_commands;  // what the image takes when it is let through
  };
  const Case cases[] = {{"plain", RandomBytes(kMiB + 5, 3), 1},
                        {"sparse", MixedImage(6 * kMiB, 4), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    UsbHandle* handle = StartDevice({"--max-download", "0x200000"});
    ASSERT_NE(handle, nullptr);
    const std::string path = ImagePath("image.img");
    WriteWholeFile(path, c.image);

    RecordingCheck accept("");
    ASSERT_EQ(FlashImage(State(), handle, "boot", path.c_str(), &window_, kPort, &accept), 0)
        << ErrorText();
    EXPECT_TRUE(sim_->Partition("boot") == c.image);
    EXPECT_TRUE(accept.seen == c.image) << accept.seen.size();
    EXPECT_EQ(accept.judged, 1);

    RecordingCheck refuse("image does not match its signed manifest: x.img");
    EXPECT_EQ(FlashImage(State(), handle, "system", path.c_str(), &window_, kPort, &refuse), -1);
    EXPECT_EQ(ErrorText(), "image does not match its signed manifest: x.img");
    EXPECT_EQ(refuse.judged, 1);
    EXPECT_FALSE(sim_->Partition("system") == c.image);
    CloseUsbHandle(State(), handle);
    sim_->Stop();
    const std::vector<std::string> commands = sim_->Commands();
    EXPECT_EQ(c.flash_commands, static_cast<size_t>(std::count(
                                    commands.begin(), commands.end(), std::string("flash:boot"))));
    EXPECT_EQ(c.flash_commands - 1, static_cast<size_t>(std::count(
                                        commands.begin(), commands.end(),
                                        std::string("flash:system"))));
  }
}

TEST_F(FlashTest, ImageWithinTheLimitGoesAsOnePlainDownload) {
  UsbHandle* handle = StartDevice({"--max-download", "0x800000"});
  ASSERT_NE(handle, nullptr);
  const std::string image = RandomBytes(3 * kMiB + 123, 1);
  WriteWholeFile(ImagePath("boot.img"), image);
  // The system's path form, with backslashes.
  const std::string system_path = sim_->root() + "\\boot.img";

  ASSERT_EQ(Flash(handle, "boot", system_path), 0) << ErrorText();
  EXPECT_EQ(sim_->Partition("boot"), image);
  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{1008, 33, 66, 99, 100, 1000}));
  EXPECT_EQ(out_.Text(), "Get interface_name\nexecute_queue\n");
  EXPECT_EQ(err_.Text(),
            "target reported max download size of 8388608 bytes\n"
            "sending 'boot' (3072 KB)...\n"
            "OKAY [  0.250s]\n"
            "writing 'boot'...\n"
            "OKAY [  0.250s]\n"
            "finished. total time: 1.000s\n");
  EXPECT_EQ(State().queue_head, nullptr);

  // The next flash asks for the limit again.
  ASSERT_EQ(Flash(handle, "boot", system_path), 0) << ErrorText();
  CloseUsbHandle(State(), handle);
  sim_->Stop();
  EXPECT_EQ(sim_->Commands(),
            (std::vector<std::string>{"getvar:max-download-size", "download:0030007b",
                                      "flash:boot", "getvar:max-download-size",
                                      "download:0030007b", "flash:boot"}));
}

TEST_F(FlashTest, LargerImagesGoAsSparsePiecesThatRebuildThePartition) {
  enum class Form { kRaw, kRawPartialBlock, kSparse };
  struct Case {
    const char* name;
    Form form;
    uint32_t limit;
  };
  // The smallest limit takes one block and its headers per piece.
  const Case cases[] = {{"raw image", Form::kRaw, 0x100000},
                        {"raw image ending in a partial block", Form::kRawPartialBlock, 0x100000},
                        {"image in the sparse format", Form::kSparse, 0x100000},
                        {"raw image under the smallest limit", Form::kRaw, 0x1400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    const std::string path = ImagePath("system.img");
    std::string expansion;
    if (c.form == Form::kSparse) {
      expansion = WriteSparseFile(path);
    } else {
      const size_t extra = c.form == Form::kRawPartialBlock ? 5 : 0;
      expansion = MixedImage(5 * kMiB + extra, 2);
      WriteWholeFile(path, expansion);
      // The device receives whole blocks; the last one is padded with zeros.
      expansion.resize((expansion.size() + 4095) / 4096 * 4096, '\0');
    }
    const uint32_t kLimit = c.limit;
    UsbHandle* handle = StartDevice({"--max-download", std::to_string(kLimit)});
    ASSERT_NE(handle, nullptr);

    ASSERT_EQ(Flash(handle, "system", path), 0) << ErrorText();
    CloseUsbHandle(State(), handle);
    sim_->Stop();
    EXPECT_TRUE(sim_->Partition("system") == expansion) << "partition differs";

    // One download and one flash per piece, each within the limit.
    const std::vector<std::string> commands = sim_->Commands();
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(commands[0], "getvar:max-download-size");
    const size_t pieces = (commands.size() - 1) / 2;
    EXPECT_EQ(commands.size(), 1 + 2 * pieces);
    for (size_t i = 0; i < pieces; ++i) {
      ASSERT_EQ(commands[1 + 2 * i].rfind("download:", 0), 0u) << commands[1 + 2 * i];
      EXPECT_LE(AnnouncedSize(commands[1 + 2 * i]), kLimit);
      EXPECT_EQ(commands[2 + 2 * i], "flash:system");
    }

    // Every piece: rising percentages of its own stream up to 100, the 100
    // after its final status, then the flash command's codes.
    const std::vector<int64_t> posts = window_.LParams();
    size_t at = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      int64_t last = -1;
      while (at < posts.size() && last != 100) {
        EXPECT_GT(posts[at], last);
        EXPECT_LE(posts[at], 100);
        last = posts[at++];
      }
      const auto from = posts.begin() + static_cast<long>(std::min(at, posts.size()));
      const auto to = posts.begin() + static_cast<long>(std::min(at + 6, posts.size()));
      EXPECT_EQ(std::vector<int64_t>(from, to),
                (std::vector<int64_t>{100, 0, 1006, 1000, 0, 1006}));
      at += 6;
    }
    EXPECT_EQ(at, posts.size());

  }
}

TEST_F(FlashTest, DeviceWithoutALimitGetsOnePlainDownload) {
  UsbHandle* handle = StartDevice({"--max-download", "0x800000", "--var-fail",
                                   "max-download-size=unknown variable"});
  ASSERT_NE(handle, nullptr);
  const std::string image = MixedImage(5 * kMiB + 5, 3);
  WriteWholeFile(ImagePath("userdata.img"), image);

  ASSERT_EQ(Flash(handle, "userdata", ImagePath("userdata.img")), 0) << ErrorText();
  CloseUsbHandle(State(), handle);
  sim_->Stop();
  EXPECT_EQ(sim_->Partition("userdata"), image);
  EXPECT_EQ(sim_->Commands(),
            (std::vector<std::string>{"getvar:max-download-size", "download:00500005",
                                      "flash:userdata"}));
  EXPECT_EQ(err_.Text().find("target reported"), std::string::npos);
}

TEST_F(FlashTest, ZeroByteImageFailsAtItsDownloadWithoutSendingIt) {
  UsbHandle* handle = StartDevice({});
  ASSERT_NE(handle, nullptr);
  WriteWholeFile(ImagePath("empty.img"), "");

  EXPECT_EQ(Flash(handle, "boot", ImagePath("empty.img")), -1);
  EXPECT_NE(err_.Text().find("sending 'boot' (0 KB)...\nFAILED ()\n"), std::string::npos)
      << err_.Text();
  EXPECT_FALSE(Released());
  CloseUsbHandle(State(), handle);
  sim_->Stop();
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"getvar:max-download-size"}));
}

TEST_F(FlashTest, PartitionNameOfFiftySevenCharactersIsFlashed) {
  UsbHandle* handle = StartDevice({});
  ASSERT_NE(handle, nullptr);
  const std::string name(57, 'p');
  WriteWholeFile(ImagePath("p.img"), "payload");

  EXPECT_EQ(Flash(handle, name.c_str(), ImagePath("p.img")), 0) << ErrorText();
  CloseUsbHandle(State(), handle);
  EXPECT_EQ(sim_->Partition(name), "payload");
}

TEST_F(FlashTest, LostDeviceInTheMiddleOfASparsePieceEndsTheFlash) {
  UsbHandle* handle = StartDevice(
      {"--max-download", "0x100000", "--fault", "cut download:* n=2 value=300000"});
  ASSERT_NE(handle, nullptr);
  WriteWholeFile(ImagePath("system.img"), RandomBytes(5 * kMiB, 4));

  EXPECT_EQ(Flash(handle, "system", ImagePath("system.img")), -1);
  const std::string text = ErrorText();
  EXPECT_TRUE(text.rfind("data transfer failure (", 0) == 0 ||
              text.rfind("status read failed (", 0) == 0)
      << text;
  EXPECT_TRUE(Released());
  EXPECT_EQ(State().queue_head, nullptr);
  EXPECT_EQ(State().usb_buf.fill, 0u);
  sim_->Stop();
  const std::vector<std::string> commands = sim_->Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2], "flash:system");
  EXPECT_EQ(commands[3].rfind("download:", 0), 0u);
}

// A station window that changes the image file at one defined point of the
// flash: the first post that `when` picks, seen on the flashing thread.
class ChangingWindow : public RecordingWindow {
 public:
  std::function<bool(const std::vector<int64_t>&)> when;  // over the lParams so far
  std::function<void()> change;
  void Post(uint32_t message, int64_t wparam, int64_t lparam) override {
    RecordingWindow::Post(message, wparam, lparam);
    if (!fired_ && when && when(LParams())) {
      fired_ = true;
      change();
    }
  }

 private:
  bool fired_ = false;
};

// An image file that shrinks, grows or is rewritten while it goes out ends
// the flash with its own text before the flash command of the download that
// carried it, and the process lives on.
TEST_F(FlashTest, ImageFileThatChangesWhileItIsFlashedFailsWithItsText) {
  enum class Change { kShrink, kGrow, kRewrite };
  struct Case {
    const char* name;
    bool sparse;  // 64 MiB under a 4 MiB limit, else 8 MiB plain
    Change change;
  };
  const Case cases[] = {
      {"sparse, cut to 4 KiB during the second piece", true, Change::kShrink},
      {"sparse, grown during the second piece", true, Change::kGrow},
      {"plain, cut to 4 KiB during the data", false, Change::kShrink},
      {"plain, grown during the data", false, Change::kGrow},
      {"plain, rewritten in place during the data", false, Change::kRewrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    const std::string path = ImagePath("image.img");
    // Blocks that differ from each other, so the pieces carry data.
    std::string image(c.sparse ? 64 * kMiB : 8 * kMiB, '\0');
    for (size_t at = 0; at < image.size(); at += 4096) {
      std::memcpy(image.data() + at, &at, sizeof at);
    }
    WriteWholeFile(path, image);
    // An old modification time, so that a rewrite always shows in it.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);

    ChangingWindow window;
    window.when = [&c](const std::vector<int64_t>& posts) {
      if (!c.sparse) return posts.back() < 1000;  // the first percentage
      // A percentage after the first piece's flash command, which the
      // queue announces (0, 1006) and sends (1000, 0, 1006).
      const bool flashed = std::count(posts.begin(), posts.end(), 1006) == 2;
      return flashed && posts.back() < 1000;
    };
    window.change = [&] {
      if (c.change == Change::kShrink) {
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        return;
      }
      const int fd = ::open(path.c_str(), O_WRONLY);
      const std::string more(kMiB, 'm');
      const off_t at = c.change == Change::kGrow ? static_cast<off_t>(image.size()) : 0;
      ASSERT_EQ(::pwrite(fd, more.data(), more.size(), at), static_cast<ssize_t>(more.size()));
      ::close(fd);
    };
    UsbHandle* handle = StartDevice({"--max-download", c.sparse ? "0x400000" : "0x2000000"});
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(FlashImage(State(), handle, "system", path.c_str(), &window, kPort), -1);
    EXPECT_EQ(ErrorText(), "image file changed while flashing: " + path);
    EXPECT_EQ(State().queue_head, nullptr);
    if (!Released()) CloseUsbHandle(State(), handle);
    sim_->Stop();
    // The download that carried the change is never flashed.
    const std::vector<std::string> commands = sim_->Commands();
    const size_t expected = c.sparse ? 4 : 2;
    ASSERT_EQ(commands.size(), expected);
    EXPECT_EQ(commands.back().rfind("download:", 0), 0u);
    if (c.sparse) {
      EXPECT_EQ(commands[2], "flash:system");
    }
  }
}

// Pages of a mapped image past the end of a file that was cut read as zeros
// instead of faulting the process, and the image counts as changed.
TEST(ImageBufferTest, MappingOfAFileThatShrinksReadsZerosPastItsNewEnd) {
  char dir[] = "/tmp/hs-flash-guard.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/boot.img";
  WriteWholeFile(path, std::string(3 * kMiB, 'i'));
  State().Reset();
  State().download_limit = 0;  // no limit: a plain image
  const int fd = ::open(path.c_str(), O_RDONLY);
  {
    ImageBuffer buffer;
    ASSERT_EQ(LoadImageBuffer(State(), nullptr, fd, &buffer), 0);
    ASSERT_EQ(buffer.type(), ImageType::kPlain);
    EXPECT_FALSE(buffer.Changed());
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);

    std::string copy(buffer.size(), '?');
    std::memcpy(copy.data(), buffer.data(), copy.size());
    EXPECT_EQ(copy.substr(0, 4096), std::string(4096, 'i'));
    EXPECT_EQ(copy.find_first_not_of('\0', 4096), std::string::npos);
    EXPECT_TRUE(buffer.Changed());
  }
  State().Reset();
  std::filesystem::remove_all(dir);
}

// The scripted driver for what the simulator cannot be made to do.
class FlashScriptTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    char dir[] = "/tmp/hs-flash-unit.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ClientTest::TearDown();
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& w : driver_.writes) {
      if (w.bytes.size() <= 64) commands.push_back(w.bytes);
    }
    return commands;
  }
  std::string dir_;
};

TEST_F(FlashScriptTest, LimitQueryThatLosesTheDeviceSendsNothingMore) {
  // A handle closed earlier in the process must not hide this loss.
  CloseUsbHandle(State(), Open());
  driver_.ReadError(ERROR_INVALID_HANDLE);
  const std::string path = dir_ + "/boot.img";
  WriteWholeFile(path, "image bytes");
  UsbHandle* handle = Open();

  EXPECT_EQ(FlashImage(State(), handle, "boot", path.c_str(), &window_, kPort), -1);
  EXPECT_EQ(State().handles_closed, 2u);
  EXPECT_EQ(ErrorText().rfind("status read failed (", 0), 0u) << ErrorText();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"getvar:max-download-size"}));
  EXPECT_EQ(out_.Text().find("execute_queue"), std::string::npos);
  EXPECT_EQ(State().queue_head, nullptr);
  EXPECT_EQ(State().download_limit, -1);
}

// Records what was written without keeping the bytes, so that an image of
// several GiB can pass through without being read.
class CountingDriver : public FakeUsbDriver {
 public:
  std::vector<uint32_t> data_writes;  // lengths of writes over 64 bytes
  std::vector<uint32_t> data_timeouts;
  bool AdbWriteEndpointSync(AdbHandle endpoint, const void* data, uint32_t length,
                            uint32_t* written, uint32_t timeout_ms) override {
    if (length <= 64) {
      return FakeUsbDriver::AdbWriteEndpointSync(endpoint, data, length, written,
                                                 timeout_ms);
    }
    data_writes.push_back(length);
    data_timeouts.push_back(timeout_ms);
    *written = length;
    SetLastError(ERROR_SUCCESS);
    return true;
  }
};

TEST_F(FlashScriptTest, PlainImageOfMoreThanTwoGiBGoesWhole) {
  CountingDriver driver;
  State().driver = &driver;
  // A file of holes: mapped, never read, since the driver does not look.
  constexpr uint64_t kSize = (uint64_t{2} << 30) + 3 * kMiB + 100;
  const std::string path = dir_ + "/super.img";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  ::close(fd);
  driver.Packet("FAILunknown variable");
  driver.Packet("DATA80300064");
  driver.Packet("OKAY");
  driver.Packet("OKAY");
  UsbHandle* handle = OpenUsbByName(State(), L"fake");
  ASSERT_NE(handle, nullptr);

  ASSERT_EQ(FlashImage(State(), handle, "super", path.c_str(), &window_, kPort), 0) << ErrorText();
  std::vector<std::string> commands;
  for (const auto& w : driver.writes) commands.push_back(w.bytes);
  EXPECT_EQ(commands, (std::vector<std::string>{"getvar:max-download-size",
                                                "download:80300064", "flash:super"}));
  // 1 MiB chunks all the way, the last one short, each with the time-out
  // of the whole length, and one percentage per chunk ending at 100.
  ASSERT_EQ(driver.data_writes.size(), 2052u);
  uint64_t total = 0;
  for (size_t i = 0; i < driver.data_writes.size(); ++i) {
    if (i + 1 < driver.data_writes.size()) {
      ASSERT_EQ(driver.data_writes[i], kMiB) << i;
    }
    ASSERT_EQ(driver.data_timeouts[i], TransferTimeout(kSize)) << i;
    total += driver.data_writes[i];
  }
  EXPECT_EQ(total, kSize);
  const std::vector<int64_t> posts = window_.LParams();
  ASSERT_EQ(posts.size(), 2052u + 2);
  EXPECT_EQ(posts.front(), 1008);
  EXPECT_EQ(posts[posts.size() - 2], 100);
  EXPECT_EQ(posts.back(), 1000);
  CloseUsbHandle(State(), handle);
  State().driver = &driver_;
}

TEST_F(FlashScriptTest, DownloadLimitIsAskedOncePerFlash) {
  struct Case {
    std::string answer;  // the status packet; "" for a lost device
    int64_t size;
    int64_t expected;
    std::string console;
  };
  const Case cases[] = {
      {"OKAY0x20000000", 300000000, 0, "target reported max download size of 536870912 bytes\n"},
      {"OKAY0x20000000", 1200000000, 0x20000000, "target reported max download size of 536870912 bytes\n"},
      {"OKAY536870912", 536870912, 0, "target reported max download size of 536870912 bytes\n"},
      {"OKAY0400", 257, 256, "target reported max download size of 256 bytes\n"},
      {"OKAY0", 5000000000, 0, ""},
      {"OKAY", 5000000000, 0, ""},
      {"FAILunknown variable", 5000000000, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ClientTest::SetUp();
    driver_.Packet(c.answer);
    UsbHandle* handle = Open();
    EXPECT_EQ(DownloadLimit(State(), handle, c.size), c.expected);
    EXPECT_EQ(DownloadLimit(State(), handle, c.size), c.expected);  // from the cache
    EXPECT_EQ(Commands(), (std::vector<std::string>{"getvar:max-download-size"}));
    EXPECT_EQ(err_.Text(), c.console);
    CloseUsbHandle(State(), handle);
  }
}

TEST(ParseDownloadLimitTest, BaseFollowsThePrefix) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  const Case cases[] = {
      {"0x20000000", 0x20000000u}, {"0X1000", 0x1000u},   {"536870912", 536870912u},
      {"0400", 256u},              {"0", 0u},             {"", 0u},
      {"  42", 42u},               {"12MB", 12u},         {"0x", 0u},
      {"0xffffffff", 0xFFFFFFFFu}, {"4294967296", 0xFFFFFFFFu},
      {"-1", 0xFFFFFFFFu},         {"+7", 7u},            {"size", 0u},
      {"099", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDownloadLimit(c.text), c.value);
  }
}

void PutLe(std::string& out, uint32_t value, int bytes) {
  char coded[4];
  platform::PutLe(coded, value, static_cast<size_t>(bytes));
  out.append(coded, static_cast<size_t>(bytes));
}

// A sparse image written by hand, damaged as a test needs: one chunk of
// `type` with `blocks` blocks, `total` bytes with its header and `payload`
// after it; padded with zeros to 100,000 bytes.
std::string HandMadeSparse(uint32_t block_size, uint16_t type, uint32_t blocks,
                           uint32_t total, const std::string& payload) {
  std::string image;
  PutLe(image, 0xED26FF3A, 4);
  PutLe(image, 1, 2);           // major
  PutLe(image, 0, 2);           // minor
  PutLe(image, 28, 2);          // file header size
  PutLe(image, 12, 2);          // chunk header size
  PutLe(image, block_size, 4);
  PutLe(image, blocks, 4);      // total blocks
  PutLe(image, 1, 4);           // total chunks
  PutLe(image, 0, 4);           // checksum
  PutLe(image, type, 2);
  PutLe(image, 0, 2);
  PutLe(image, blocks, 4);
  PutLe(image, total, 4);
  image += payload;
  image.resize(100000, '\0');
  return image;
}

// Each fatal case ends the process with exit code 1 and its message on
// standard error, before anything more reaches the device or the station.
TEST_F(FlashScriptTest, FatalCasesEndTheProcess) {
  const std::string raw = RandomBytes(100000, 5);
  const std::string block(4096, 'b');
  struct Case {
    const char* name;
    std::string partition;
    std::string contents;  // the image; "-" for none
    std::string limit_answer;
    std::string message;  // regular expression
  };
  const Case cases[] = {
      {"missing file", "boot", "-", "OKAY0x100000", "error: cannot open '.*/img'\n\n$"},
      {"partition name of 58", std::string(58, 'p'), "abc", "OKAY0x100000",
       "error: Command length \\(64\\) exceeds maximum size \\(64\\)\n$"},
      {"limit smaller than a block", "system", raw, "OKAY0x1000",
       "error: Failed to resparse\n\n$"},
      // Damaged sparse images are refused rather than written raw, and
      // rather than crashing the library or faulting on a read past the end.
      {"sparse image with a block size of 0", "system",
       HandMadeSparse(0, 0xCAC1, 0, 12, ""), "OKAY0x8000",
       "error: cannot sparse read file\n\n$"},
      {"sparse data running past the end of the file", "system",
       HandMadeSparse(4096, 0xCAC1, 64, 12 + 64 * 4096, block), "OKAY0x8000",
       "error: cannot sparse read file\n\n$"},
      {"sparse image of more than 1 TiB", "system",
       HandMadeSparse(4096, 0xCAC2, 0xFFFFFFFF, 16, "\x01\x02\x03\x04"), "OKAY0x8000",
       "error: cannot sparse read file\n\n$"},
      {"sparse chunk of an unknown type", "system",
       HandMadeSparse(4096, 0xCAC9, 1, 12 + 4096, block), "OKAY0x8000",
       "error: cannot sparse read file\n\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTest::SetUp();
    const std::string path = dir_ + "/img";
    std::filesystem::remove(path);
    if (c.contents != "-") WriteWholeFile(path, c.contents);
    driver_.Packet(c.limit_answer);
    UsbHandle* handle = Open();
    EXPECT_EXIT(
        {
          State().console_err = stderr;
          FlashImage(State(), handle, c.partition.c_str(), path.c_str(), &window_, kPort);
        },
        ::testing::ExitedWithCode(1), c.message);
    CloseUsbHandle(State(), handle);
  }
}

TEST_F(FlashScriptTest, UnloadableFilesEndTheProcess) {
  struct Case {
    const char* name;
    std::string path;
  };
  // Holes cost no disk space: a file of 4 GiB is one byte too large.
  const std::string big = dir_ + "/big.img";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImageSize) + 1), 0);
  ::close(fd);
  // A FIFO without a writer would block an open that waits for one.
  const std::string fifo = dir_ + "/fifo.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const Case cases[] = {
      {"4 GiB", big}, {"directory", dir_}, {"FIFO", fifo}, {"character device", "/dev/zero"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTest::SetUp();
    driver_.Packet("FAILunknown variable");
    UsbHandle* handle = Open();
    EXPECT_EXIT(
        {
          State().console_err = stderr;
          FlashImage(State(), handle, "boot", c.path.c_str(), &window_, kPort);
        },
        ::testing::ExitedWithCode(1), "error: cannot load '" + c.path + "'\n$");
    CloseUsbHandle(State(), handle);
  }
}

}  // namespace
}  // namespace fastboot::testing
