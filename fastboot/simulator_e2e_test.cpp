// The client against the device simulator process, through the real
// backend chooser and the loopback backend: plain and sparse flashing
// rebuild the partitions, the station hears the expected posts, and every
// device fault ends in its error text and handle state without a hang.
#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fastboot/client_fixture.h"
#include "fastboot/command_queue.h"
#include "fastboot/devsim_process.h"
#include "fastboot/protocol.h"

namespace fastboot::testing {
namespace {

namespace fs = std::filesystem;

// Starts a simulator with chosen options through StartAndOpen, drives it with single commands or a
// filled action queue, and compares what the device stored or logged with what the client sent and
// posted. Image bytes come from a generator with a fixed seed, so a failing run can be repeated
// with the same data. Queue entries only point at images and sparse pieces, so these have to stay
// alive until ExecuteQueue has returned. Device faults are start options, which is why each fault
// gets a simulator of its own.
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
  EXPECT_EQ(GetVar(State(), handle, response, "%s", "version"), 0);
  EXPECT_STREQ(response, "HS-1.2");

  const std::string image = RandomBytes(3 * 1048576 + 123, 1);
  // The percentages are measured against this size, so it is set before the queue runs. 3145851 /
  // 100 gives 31458, and each full MiB sent is divided by that: 33, 66, 99, then 100 with the last
  // 123 bytes.
  State().progress.image_size = static_cast<uint32_t>(image.size());
  FastbootAction* download = AppendAction(State(), ActionKind::kDownload, "%s", "");
  download->data = image.data();
  download->size = static_cast<uint32_t>(image.size());
  AppendAction(State(), ActionKind::kCommand, "flash:%s", "boot");
  EXPECT_EQ(ExecuteQueue(State(), handle), 0) << ErrorText();
  ClearActionQueue(State());

  // The closing 1000 comes from sending "flash:boot". No 0 and code follow it, because boot is not
  // one of the followed partitions.
  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{1008, 33, 66, 99, 100, 1000}));
  EXPECT_EQ(sim_->Partition("boot"), image);
  EXPECT_EQ(SendCommand(State(), "reboot", handle, 0, nullptr), 0);
  CloseUsbHandle(State(), handle);
  // The size in the download command is 3145851 in hexadecimal, 0030007b.
  EXPECT_EQ(sim_->Commands(),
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
  const std::string path = sim_->root() + "/system.img";
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before it is opened for reading.
  std::ofstream(path, std::ios::binary) << image;
  const int fd = ::open(path.c_str(), O_RDONLY);
  // The imported chunks refer to the file rather than hold its data, so `fd` has to stay open
  // until the queue has streamed the last piece.
  std::unique_ptr<sparse_file, SparseDeleter> whole(sparse_file_import_auto(fd, false, false));
  ASSERT_NE(whole, nullptr);
  // A first call without an output array only counts the pieces; the second call fills an array of
  // exactly that size. The limit of 1048576 equals the 0x100000 given to the simulator, so each
  // piece fits its buffer.
  const int count = sparse_file_resparse(whole.get(), 1048576, nullptr, 0);
  ASSERT_GT(count, 1);
  std::vector<sparse_file*> pieces(static_cast<size_t>(count));
  ASSERT_EQ(sparse_file_resparse(whole.get(), 1048576, pieces.data(), count), count);

  UsbHandle* handle = StartAndOpen({"--max-download", "0x100000"});
  ASSERT_NE(handle, nullptr);
  // Each download is followed by its own flash command, so a piece is written before the next one
  // replaces it in the download buffer.
  for (sparse_file* piece : pieces) {
    AppendAction(State(), ActionKind::kSparseDownload, "%s", "")->data = piece;
    AppendAction(State(), ActionKind::kCommand, "flash:%s", "system");
  }
  EXPECT_EQ(ExecuteQueue(State(), handle), 0) << ErrorText();
  ClearActionQueue(State());
  // The pieces belong to the test, not to the queue, and are destroyed only after the queue that
  // points to them has been emptied.
  for (sparse_file* piece : pieces) sparse_file_destroy(piece);
  ::close(fd);

  EXPECT_TRUE(sim_->Partition("system") == image) << "partition differs from the image";
  std::vector<int64_t> expected;
  for (int i = 0; i < count; ++i) {
    // Per piece: 0 and 100 while streaming, 100 when done, then 0 and 1006 from the queue for the
    // exact command, and 1000, 0 and 1006 from sending it.
    expected.insert(expected.end(), {0, 100, 100, 0, 1006, 1000, 0, 1006});
  }
  EXPECT_EQ(window_.LParams(), expected);
  CloseUsbHandle(State(), handle);
}

TEST_F(SimulatorTest, DeviceFaultsEndInTheirTextAndHandleState) {
  const std::string gone = "error 6: the handle is invalid";
  struct Case {
    std::vector<std::string> fault;
    bool download;  // else getvar:product
    std::string error;
    bool closed;
  };
  // The rows with "at=final" strike after the data phase, so they test the second status read of a
  // download. An empty "value=" gives a "FAIL" without text and so the plain "remote failure".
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
    // The framework has already set up the fixture for the first row. Each later row tears it down
    // and builds a new one before its simulator starts.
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
    const int result = c.download ? DownloadData(State(), handle, image.data(), 70000)
                                  : GetVar(State(), handle, response, "product");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ErrorText(), c.error);
    EXPECT_EQ(Released(), c.closed);
    if (!c.closed) {
      // The connection is still good for the next command.
      EXPECT_EQ(GetVar(State(), handle, response, "serialno"), 0);
      CloseUsbHandle(State(), handle);
    }
  }
}

TEST_F(SimulatorTest, CutDownloadClosesTheHandle) {
  UsbHandle* handle = StartAndOpen({"--fault", "cut download:* value=100000"});
  ASSERT_NE(handle, nullptr);
  const std::string image(8 * 1048576, 'c');
  EXPECT_EQ(DownloadData(State(), handle, image.data(), static_cast<uint32_t>(image.size())), -1);
  // The device takes all the data before it goes, so the status read is
  // where the client notices.
  const std::string text = ErrorText();
  // Only the start of the text is compared, so the test does not depend on which error the broken
  // connection reports.
  EXPECT_EQ(text.rfind("status read failed (", 0), 0u) << text;
  EXPECT_TRUE(Released());
}

}  // namespace
}  // namespace fastboot::testing
