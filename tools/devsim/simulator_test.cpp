// The simulator in process, driven by the tiny framing client: registration,
// handshake, commands, downloads and flashes (plain and sparse), reboot,
// and every fault it can play.
#include "tools/devsim/simulator.h"

#include <android/sparse/sparse.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestClient;
using testing::WriteFile;

class SimulatorTest : public ::testing::Test {
 protected:
  DeviceOptions Options() {
    DeviceOptions o;
    o.device_dir = dir_ / "devices";
    o.partitions_dir = dir_ / "parts";
    o.transcript_path = dir_ / "transcript.txt";
    return o;
  }

  void Start(const DeviceOptions& o) {
    sim_ = std::make_unique<Simulator>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  std::unique_ptr<TestClient> Connect(const std::string& handshake = "FB01") {
    auto c = std::make_unique<TestClient>();
    EXPECT_TRUE(c->Connect(sim_->SocketPath(), handshake));
    return c;
  }

  // Sends "download:%08x", then the data in the given packet sizes.
  static std::optional<std::string> Download(TestClient& c, const std::string& data,
                                             std::vector<size_t> packets = {}) {
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "download:%08zx", data.size());
    auto reply = c.Command(cmd);
    if (!reply || reply->rfind("DATA", 0) != 0) return reply;
    size_t pos = 0;
    for (size_t n : packets) {
      c.Send(data.substr(pos, n));
      pos += n;
    }
    c.Send(data.substr(pos));
    return c.Read();
  }

  std::string LastLine() {
    auto lines = sim_->TranscriptLines();
    return lines.empty() ? "" : lines.back();
  }

  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
};

TEST_F(SimulatorTest, RegistersInTheDeviceDirectoryAndLeavesOnStop) {
  DeviceOptions o = Options();
  o.serial = "ABC123";
  o.vendor_id = 0x2ab;
  o.product_id = 0xBEEF;
  Start(o);
  EXPECT_EQ(dir_ / "devices/02ab_beef_ABC123", sim_->SocketPath());
  EXPECT_EQ("\\\\?\\usb#vid_02ab&pid_beef#ABC123#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
            sim_->InterfacePath());
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir_ / "devices").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, ::lstat(sim_->SocketPath().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  sim_->Stop();
  EXPECT_NE(0, ::lstat((dir_ / "devices/02ab_beef_ABC123").c_str(), &st));
}

TEST_F(SimulatorTest, TakesOverAStaleSocketButNotALiveDevice) {
  Start(Options());
  DeviceOptions o = Options();
  o.transcript_path.clear();
  Simulator second(o);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_EQ(sim_->SocketPath() + ": another device is registered under this name", error);
  EXPECT_TRUE(Connect()->Command("getvar:version"));  // the first still serves
}

TEST_F(SimulatorTest, HandshakeAgreesOnVersionOneOrDisconnects) {
  Start(Options());
  struct Case {
    const char* handshake;
    bool served;
  } cases[] = {{"FB01", true}, {"FB02", true}, {"FB00", false}, {"XB01", false}, {"FB0x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handshake);
    TestClient client;
    ASSERT_TRUE(client.Connect(sim_->SocketPath(), ""));
    ASSERT_TRUE(client.SendRaw(c.handshake));
    EXPECT_EQ("FB01", client.ReadRaw(4));
    if (c.served) {
      EXPECT_EQ("OKAY0.4", client.Command("getvar:version"));
    } else {
      EXPECT_TRUE(client.ClosedWithin(5000));
    }
  }
}

TEST_F(SimulatorTest, GetvarAnswersFromOptionsWithInfoFirst) {
  DeviceOptions o = Options();
  o.serial = "SN42";
  std::string error;
  ASSERT_TRUE(ApplyOption(o, "var", "product=N86", &error));
  ASSERT_TRUE(ApplyOption(o, "var-info", "version=line one", &error));
  ASSERT_TRUE(ApplyOption(o, "var-info", "version=line two", &error));
  ASSERT_TRUE(ApplyOption(o, "var-fail", "secure=locked", &error));
  ASSERT_TRUE(ApplyOption(o, "var", "empty=", &error));
  ASSERT_TRUE(ApplyOption(o, "max-download", "0x1000", &error));
  Start(o);
  auto c = Connect();
  EXPECT_EQ("INFOline one", c->Command("getvar:version"));
  EXPECT_EQ("INFOline two", c->Read());
  EXPECT_EQ("OKAY0.4", c->Read());
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"getvar:product", "OKAYN86"},
      {"getvar:serialno", "OKAYSN42"},
      {"getvar:secure", "FAILlocked"},
      {"getvar:max-download-size", "OKAY0x00001000"},
      {"getvar:empty", "OKAY"},
      {"getvar:nothing", "FAILunknown variable"},
      {"oem unlock", "FAILunknown command"},
      {"getvar:this-name-makes-the-command-longer-than-sixty-four-bytes-xyz",
       "FAILcommand too long"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.command);
    EXPECT_EQ(c2.reply, c->Command(c2.command));
  }
  std::string transcript = ReadFile(dir_ / "transcript.txt");
  EXPECT_EQ(0u, transcript.find("getvar:version\tINFOline one; INFOline two; OKAY0.4\n"
                                "getvar:product\tOKAYN86\n"));
  EXPECT_NE(std::string::npos, transcript.find("oem unlock\tFAILunknown command\n"));
}

TEST_F(SimulatorTest, PlainDownloadArrivingInAnyPacketsIsFlashedWhole) {
  Start(Options());
  auto c = Connect();
  std::string image(100000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
  EXPECT_EQ("OKAY", Download(*c, image, {0, 1, 7, 65536}));
  EXPECT_EQ("download:000186a0\tDATA000186a0; received 100000; OKAY", LastLine());
  EXPECT_EQ("OKAY", c->Command("flash:boot"));
  EXPECT_EQ("OKAY", c->Command("flash:recovery"));  // the buffer stays
  EXPECT_EQ("flash:recovery\twrote plain 100000; OKAY", LastLine());
  // A new download and flash of boot must not reach recovery.
  EXPECT_EQ("OKAY", Download(*c, "new boot"));
  EXPECT_EQ("OKAY", c->Command("flash:boot"));
  EXPECT_EQ("new boot", ReadFile(dir_ / "parts/boot"));
  EXPECT_EQ(image, ReadFile(dir_ / "parts/recovery"));
  EXPECT_EQ(100008u, sim_->Stats().bytes_received);
}

// The link model makes the terminal no faster than its link and flash: a
// transfer costs its latency and its bytes at the link rate, a flash its
// written bytes at the write rate. Only the lower bounds are certain on a
// busy machine, and only they are checked.
TEST_F(SimulatorTest, LinkModelIsNeverFasterThanTheModelledTerminal) {
  DeviceOptions o = Options();
  o.link = LinkOptions{1e6, 1000, 2e6, {}};  // 1 MB/s, 1 ms per transfer, 2 MB/s writes
  Start(o);
  auto c = Connect();
  const std::string image(200000, 'l');
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The command, four data packets and two replies: 7 transfers. A
  // command that was already waiting when the simulator read it is put on
  // the link right after the last transfer, which may lie before `start`,
  // so only the six after it are certain to fall inside the measurement.
  EXPECT_EQ("OKAY", Download(*c, image, {50000, 50000, 50000}));
  const auto downloaded = Clock::now();
  EXPECT_EQ("OKAY", c->Command("flash:boot"));
  const auto flashed = Clock::now();
  EXPECT_GE(downloaded - start, std::chrono::microseconds(200000 + 6 * 1000));
  EXPECT_GE(flashed - downloaded, std::chrono::microseconds(100000));
  EXPECT_EQ(image, ReadFile(dir_ / "parts/boot"));
}

TEST_F(SimulatorTest, RefusesBadDownloadsAndFlashes) {
  DeviceOptions o = Options();
  o.download_limit = 0x1000;
  Start(o);
  auto c = Connect();
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"flash:boot", "FAILno data downloaded"},
      {"download:00001001", "FAILdownload size too large"},
      {"download:00000000", "FAILinvalid download size"},
      {"download:1000", "FAILinvalid download size"},
      {"download:0000100g", "FAILinvalid download size"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(k.reply, c->Command(k.command));
  }
  ASSERT_EQ("OKAY", Download(*c, "data"));
  for (const char* name : {"flash:", "flash:../evil", "flash:.hidden", "flash:a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("FAILinvalid partition name", c->Command(name));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "evil"));
}

TEST_F(SimulatorTest, DataPastTheAnnouncedSizeDisconnects) {
  Start(Options());
  auto c = Connect();
  ASSERT_EQ("DATA00000004", c->Command("download:00000004"));
  c->Send("12345");
  EXPECT_TRUE(c->ClosedWithin(5000));
  EXPECT_EQ("download:00000004\tDATA00000004; received 0; overrun by a packet of 5 bytes; "
            "disconnected",
            LastLine());
  EXPECT_EQ("FAILno data downloaded", Connect()->Command("flash:boot"));
}

TEST_F(SimulatorTest, SparsePiecesThroughTheWireRebuildThePartition) {
  Start(Options());
  const unsigned block = 4096;
  std::string raw(48 * block, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 11);
  raw.replace(10 * block, 8 * block, 8 * block, '\0');  // a zero run
  WriteFile(dir_ / "raw.img", raw);
  int fd = ::open((dir_ / "raw.img").c_str(), O_RDONLY);
  sparse_file* s = sparse_file_import_auto(fd, false, false);
  ASSERT_NE(nullptr, s);
  sparse_file* pieces[16] = {};
  int count = sparse_file_resparse(s, 16 * block, pieces, 16);
  ASSERT_GT(count, 1);

  // The shared-file case: two partitions from one plain download, then a
  // sparse piece into one of them.
  auto c = Connect();
  ASSERT_EQ("OKAY", Download(*c, "plain"));
  ASSERT_EQ("OKAY", c->Command("flash:system"));
  ASSERT_EQ("OKAY", c->Command("flash:other"));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    std::string piece;
    sparse_file_callback(pieces[i], true, false,
                         [](void* p, const void* d, size_t n) {
                           static_cast<std::string*>(p)->append(static_cast<const char*>(d), n);
                           return 0;
                         },
                         &piece);
    EXPECT_EQ("OKAY", Download(*c, piece));
    EXPECT_EQ("OKAY", c->Command("flash:system"));
    EXPECT_EQ(0u, LastLine().find("flash:system\twrote sparse "));
    sparse_file_destroy(pieces[i]);
  }
  sparse_file_destroy(s);
  ::close(fd);
  EXPECT_EQ(raw, ReadFile(dir_ / "parts/system").substr(0, raw.size()));
  EXPECT_EQ("plain", ReadFile(dir_ / "parts/other"));

  std::string bad = "\x3a\xff\x26\xed" + std::string(40, '\0');
  EXPECT_EQ("OKAY", Download(*c, bad));
  EXPECT_EQ("FAILsparse version 0 unsupported", c->Command("flash:fresh"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "parts/fresh"));
}

TEST_F(SimulatorTest, RebootAnswersThenDropsAndTheNextHostIsServed) {
  Start(Options());
  for (const char* cmd : {"reboot", "reboot-bootloader"}) {
    SCOPED_TRACE(cmd);
    auto c = Connect();
    EXPECT_EQ("OKAY", c->Command(cmd));
    EXPECT_TRUE(c->ClosedWithin(5000));
  }
  auto lines = sim_->TranscriptLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("reboot\tOKAY; rebooting; disconnected", lines[0]);
  EXPECT_EQ("reboot-bootloader\tOKAY; rebooting to bootloader; disconnected", lines[1]);
  EXPECT_EQ(2u, sim_->Stats().reboots);
}

// Waits (bounded) for `done`; the simulator acts on its own thread.
template <typename Predicate>
bool Eventually(Predicate done) {
  for (int i = 0; i < 5000 && !done(); ++i) ::usleep(1000);
  return done();
}

TEST_F(SimulatorTest, OnTheBusARestartLeavesTheFolderAndTheBootLoaderComesBackUpdated) {
  DeviceOptions o = Options();
  o.bus = true;
  o.bootloader_delay_ms = 0;
  o.bootloader_version = "M50*V2";
  Start(o);
  {
    auto c = Connect();
    EXPECT_EQ("OKAY", c->Command("reboot-bootloader"));
    EXPECT_TRUE(c->ClosedWithin(5000));
  }
  // Back under the same name, updated. Until it has left, a connection to
  // the old socket is dropped; so try until one is answered.
  std::unique_ptr<TestClient> c;
  ASSERT_TRUE(Eventually([&] {
    c = std::make_unique<TestClient>();
    return c->Connect(sim_->SocketPath(), "FB01") && c->Command("getvar:version") == "OKAYM50*V2";
  }));
  EXPECT_EQ("OKAY", c->Command("reboot"));
  EXPECT_TRUE(c->ClosedWithin(5000));
  // Without a return delay it stays away and the simulator ends.
  ASSERT_TRUE(Eventually([&] { return sim_->Finished(); }));
  EXPECT_FALSE(std::filesystem::exists(sim_->SocketPath()));
}

TEST_F(SimulatorTest, DiscardCountsDataAndStoresNothing) {
  DeviceOptions o = Options();
  o.partitions_dir.clear();
  o.discard = true;
  Start(o);
  auto c = Connect();
  EXPECT_EQ("OKAY", Download(*c, std::string(5000, 'x')));
  EXPECT_EQ("OKAY", c->Command("flash:boot"));
  EXPECT_EQ("flash:boot\tdiscarded plain 5000; OKAY", LastLine());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "parts"));
}

}  // namespace
}  // namespace devsim
