// The protocol over a scripted driver: every status reply and failure text
// with the handle's fate, the station posts of commands, downloads, the
// 512-byte staging of sparse pieces made by the real libsparse, and getvar.
#include "fastboot/protocol.h"

#include <android/sparse/sparse.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fastboot/client_fixture.h"

namespace fastboot::testing {
namespace {

// Scripts the device's side in driver_ (packets and errors for reads, outcomes for writes), runs
// client calls on a handle from Open(), then compares results, error text, handle state, station
// posts and the bytes written. The script has to be in place before the call under test, because
// the call reads its replies before it returns. Several tables call SetUp() again for each row,
// which puts back the known error text. A handle that a failure has closed must not be closed
// again, so tests call CloseUsbHandle only where it is still open.
class ProtocolTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // With a known text in place, a test can prove that a call left the error text alone; an empty
    // text could not show a call that wrongly cleared it.
    std::strcpy(State().FastbootErrorText, "earlier failure");
  }
  // The commands written, with data phases left out.
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& w : driver_.writes) {
      // Only the length tells a command from data: up to 64 bytes counts as a command. A data
      // phase as small as the 16 bytes in DownloadFailures would be listed too, so that test looks
      // at driver_.writes itself.
      if (w.bytes.size() <= 64) commands.push_back(w.bytes);
    }
    return commands;
  }
};

// A "FAIL" ends the command but leaves the handle open, while read errors, malformed or unknown
// codes, a refused "DATA" and endless INFO lines close it. Each row checks both sides of this,
// together with the response and the console.
TEST_F(ProtocolTest, StatusRepliesAndTheFailureTable) {
  const std::string sixty(60, 't');
  struct Case {
    const char* name;
    std::vector<std::string> packets;  // "!" + number: a read error
    uint32_t accepted;
    int result;
    std::string error;  // "" : left as it was
    bool closed;
    std::string response;
    std::string console;
  };
  const std::string read_error =
      "status read failed (error 31: a device attached to the system is not functioning)";
  // n INFO lines, then an OKAY; and what the console shows of the lines.
  auto info_lines = [](int n) {
    std::vector<std::string> packets(static_cast<size_t>(n), "INFOx");
    packets.push_back("OKAY");
    return packets;
  };
  std::string info_console;
  for (int i = 0; i < kMaxInfoLines; ++i) info_console += "(bootloader) x\n";
  // The limit for "DATA" is inclusive of the accepted size: with 0x2000 accepted, 0x1000 is
  // returned as 4096, and 0x2001 is one byte too many. The "device gone" row scripts error 121
  // twice but expects error 6, so the reported error is the one that ends the waiting, not the one
  // scripted.
  const Case cases[] = {
      {"okay without text", {"OKAY"}, 0, 0, "", false, "", ""},
      {"okay with text", {"OKAY0.4"}, 0, 0, "", false, "0.4", ""},
      {"longest okay", {"OKAY" + sixty}, 0, 0, "", false, sixty, ""},
      {"info lines first",
       {"INFOerasing", "INFO", "OKAYdone"}, 0, 0, "", false, "done",
       "(bootloader) erasing\n(bootloader) \n"},
      {"as many info lines as a reply may carry", info_lines(kMaxInfoLines), 0, 0, "", false,
       "", info_console},
      {"a terminal that never stops talking", info_lines(kMaxInfoLines + 1), 0, -1,
       "no final status after 10000 INFO lines", true, "", info_console},
      {"fail alone", {"FAIL"}, 0, -1, "remote failure", false, "", ""},
      {"fail with text", {"FAILno"}, 0, -1, "remote: no", false, "", ""},
      {"data within the limit", {"DATA00001000"}, 0x2000, 0x1000, "", false, "", ""},
      {"data without digits", {"DATAzz"}, 0x2000, 0, "", false, "", ""},
      {"data above the limit", {"DATA00002001"}, 0x2000, -1,
       "data size too large", true, "", ""},
      {"data not expected", {"DATA00001000"}, 0, -1, "unknown status code", true, "", ""},
      {"codes are case-sensitive", {"okay"}, 0, -1, "unknown status code", true, "", ""},
      {"unknown code", {"WHAT"}, 0, -1, "unknown status code", true, "", ""},
      {"short packet", {"OK"}, 0, -1, "status malformed (2 bytes)", true, "", ""},
      {"empty packet", {""}, 0, -1, "status malformed (0 bytes)", true, "", ""},
      {"read fails", {"!31"}, 0, -1, read_error, true, "", ""},
      {"device gone while waiting", {"!121", "!121"}, 0, -1,
       "status read failed (error 6: the handle is invalid)",
       true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const std::string& p : c.packets) {
      // An empty string is queued as a packet of zero bytes, which is how the "empty packet" row
      // gets its "0 bytes" text.
      if (!p.empty() && p[0] == '!') {
        driver_.ReadError(static_cast<uint32_t>(std::stoul(p.substr(1))));
      } else {
        driver_.Packet(p);
      }
    }
    UsbHandle* handle = Open();
    // The old content shows that the response is emptied even on failure: a row expecting "" would
    // otherwise still find "stale".
    char response[kResponseSize] = "stale";
    EXPECT_EQ(SendCommand(State(), "getvar:x", handle, c.accepted, response), c.result);
    EXPECT_EQ(ErrorText(), c.error.empty() ? "earlier failure" : c.error);
    EXPECT_EQ(Released(), c.closed);
    EXPECT_EQ(std::string(response), c.response);
    EXPECT_EQ(err_.Text(), c.console);
    if (!c.closed) CloseUsbHandle(State(), handle);
    // Unread packets must not answer the next row. The row with 10001 INFO lines fails before its
    // "OKAY" is read, so that packet is still queued here.
    driver_.reads.clear();
  }
}

// The limit is inclusive: 64 characters go out, 65 are refused. The refusal comes before any
// write, so the count stays at 1 and the handle remains usable.
TEST_F(ProtocolTest, CommandLengthLimit) {
  UsbHandle* handle = Open();
  const std::string longest(64, 'c');
  driver_.Packet("OKAY");
  EXPECT_EQ(SendCommand(State(), longest.c_str(), handle, 0, nullptr), 0);
  EXPECT_EQ(Commands(), std::vector<std::string>{longest});

  const std::string too_long(65, 'c');
  EXPECT_EQ(SendCommand(State(), too_long.c_str(), handle, 0, nullptr), -1);
  EXPECT_EQ(ErrorText(), "command too large");
  EXPECT_EQ(driver_.writes.size(), 1u);
  EXPECT_FALSE(Released());
  CloseUsbHandle(State(), handle);
}

// The 1000 depends on the prefix "flash" alone, as "flashing" shows. A followed partition adds a 0
// and its code, and a longer name counts as its prefix: "flash:vbmeta_system" posts 1012 like
// "flash:vbmeta".
TEST_F(ProtocolTest, FlashCommandsPostTheirNoticesBeforeSending) {
  struct Case {
    const char* command;
    std::vector<int64_t> posts;
  };
  const Case cases[] = {
      {"getvar:version", {}},
      {"flash:boot", {1000}},
      {"flashing", {1000}},
      {"flash:system", {1000, 0, 1006}},
      {"flash:system_b", {1000, 0, 1006}},  // prefix tests
      {"flash:userdata", {1000, 0, 1007}},
      {"flash:dtbo", {1000, 0, 1011}},
      {"flash:vbmeta", {1000, 0, 1012}},
      {"flash:vbmeta_system", {1000, 0, 1012}},
      {"flash:vendor", {1000, 0, 1013}},
  };
  UsbHandle* handle = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // All rows share one handle and one window, so the posts of the row before have to go first.
    window_.posts.clear();
    driver_.Packet("OKAY");
    EXPECT_EQ(SendCommand(State(), c.command, handle, 0, nullptr), 0);
    EXPECT_EQ(window_.LParams(), c.posts);
  }
  CloseUsbHandle(State(), handle);
}

TEST_F(ProtocolTest, CommandWriteFailureClosesTheHandle) {
  UsbHandle* handle = Open();
  // An outcome is an error code and the number of bytes written. No status packet is scripted,
  // because a failed write returns before any reply is read.
  driver_.write_outcomes = {{ERROR_GEN_FAILURE, 0}};
  EXPECT_EQ(SendCommand(State(), "reboot", handle, 0, nullptr), -1);
  EXPECT_EQ(ErrorText(),
            "command write failed (error 31: a device attached to the system is not functioning)");
  EXPECT_TRUE(Released());
}

// The announced 0x1000 is only half of the buffer, yet one data write carries all 0x2000 bytes.
// The percentage is whole-number division twice over: 8192 / 100 gives 81, and 8192 / 81 gives
// 101, so a post can exceed 100.
TEST_F(ProtocolTest, DownloadSendsTheWholeSizeWhateverDataAnnounces) {
  UsbHandle* handle = Open();
  State().progress.image_size = 0x2000;
  std::string data(0x2000, 'd');
  driver_.Packet("DATA00001000");
  driver_.Packet("OKAY");
  EXPECT_EQ(DownloadData(State(), handle, data.data(), 0x2000), 0);
  ASSERT_EQ(driver_.writes.size(), 2u);
  EXPECT_EQ(driver_.writes[0].bytes, "download:00002000");
  EXPECT_EQ(driver_.writes[1].bytes, data);
  EXPECT_EQ(window_.LParams(), std::vector<int64_t>{101});  // 8192 / 81
  EXPECT_EQ(ErrorText(), "earlier failure");
  CloseUsbHandle(State(), handle);
}

TEST_F(ProtocolTest, DownloadFailures) {
  std::string data(16, 'd');
  {
    SCOPED_TRACE("size 0 sends nothing");
    UsbHandle* handle = Open();
    EXPECT_EQ(DownloadData(State(), handle, data.data(), 0), -1);
    EXPECT_TRUE(driver_.writes.empty());
    EXPECT_EQ(ErrorText(), "earlier failure");
    CloseUsbHandle(State(), handle);
  }
  {
    SCOPED_TRACE("data phase fails");
    SetUp();
    UsbHandle* handle = Open();
    driver_.Packet("DATA00000010");
    // The first outcome lets the command through whole, "download:00000010" being 17 bytes, so
    // that the second one hits the data phase.
    driver_.write_outcomes = {{ERROR_SUCCESS, 17}, {ERROR_INVALID_HANDLE, 0}};
    EXPECT_EQ(DownloadData(State(), handle, data.data(), 16), -1);
    EXPECT_EQ(ErrorText(), "data transfer failure (error 6: the handle is invalid)");
    EXPECT_TRUE(Released());
  }
  {
    SCOPED_TRACE("device refuses");
    SetUp();
    UsbHandle* handle = Open();
    driver_.Packet("FAILtoo big");
    EXPECT_EQ(DownloadData(State(), handle, data.data(), 16), -1);
    EXPECT_EQ(ErrorText(), "remote: too big");
    // The single write is the command: after a refusal no data may follow, since the device is not
    // waiting for it.
    EXPECT_EQ(driver_.writes.size(), 1u);
    CloseUsbHandle(State(), handle);
  }
}

// Parsing stops at the first character that is not a hexadecimal digit, so "12 34" gives 0x12 and
// "0x10" gives 0. Leading spaces, signs and a "0x" prefix are not skipped, which rules out a plain
// strtoul: it would read " 5" as 5 and "0x10" as 16.
TEST_F(ProtocolTest, ParseDataSize) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"00001000", 0x1000}, {"1aF", 0x1af},       {"", 0},
      {"zz", 0},            {"12 34", 0x12},      {" 5", 0},
      {"-5", 0},            {"0x10", 0},          {"ffffffff", 0xFFFFFFFF},
      {"100000000", 0xFFFFFFFF},  // saturates, so it exceeds any limit
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDataSize(text), value);
  }
}

TEST_F(ProtocolTest, GetVarCutsTheCommandAndTerminatesTheResponse) {
  UsbHandle* handle = Open();
  driver_.Packet("OKAYP1");
  char response[65];
  // Filling all 65 bytes makes the zero at index 64 count: it can only have come from GetVar.
  std::memset(response, 'x', sizeof response);
  // The prefix "getvar:" takes 7 of the 63 characters, which leaves 56 of the 80 in the name.
  EXPECT_EQ(GetVar(State(), handle, response, "%s", std::string(80, 'v').c_str()), 0);
  EXPECT_EQ(Commands(), std::vector<std::string>{"getvar:" + std::string(56, 'v')});
  EXPECT_STREQ(response, "P1");
  EXPECT_EQ(response[64], '\0');
  CloseUsbHandle(State(), handle);
}

// --- sparse pieces -------------------------------------------------------

struct SparseDeleter {
  void operator()(sparse_file* s) const { sparse_file_destroy(s); }
};
using SparsePtr = std::unique_ptr<sparse_file, SparseDeleter>;

// Appends each part of a libsparse stream to the string behind `priv`. The result 0 tells
// libsparse to go on; a negative one would stop the stream.
int Collect(void* priv, const void* data, size_t length) {
  static_cast<std::string*>(priv)->append(static_cast<const char*>(data), length);
  return 0;
}

class SparseTest : public ProtocolTest {
 protected:
  static constexpr unsigned kBlock = 4096;
  // raw, fill, raw of three blocks, fill, fill: its sparse form is
  // 16,484 bytes, so 100 bytes stay staged at the end.
  SparsePtr MakePiece() {
    // The size adds up as 28 for the file header, 5 * 12 for the chunk headers, 4 * 4096 for raw
    // data and 3 * 4 for the fill words: 16,484 bytes, or 32 blocks of 512 and 100 left over.
    SparsePtr s(sparse_file_new(kBlock, 7 * kBlock));
    // i * 31 alone repeats every 256 bytes and would make all four blocks equal. Adding i / 4096
    // makes them differ, so a swapped or repeated block shows in the comparison.
    for (size_t i = 0; i < raw_.size(); ++i) raw_[i] = static_cast<char>(i * 31 + i / 4096);
    // libsparse keeps the pointer and does not copy the data, so raw_ is a fixture member that
    // outlives the piece and must not change until it has been streamed.
    sparse_file_add_data(s.get(), raw_.data(), kBlock, 0);
    sparse_file_add_fill(s.get(), 0x11111111, kBlock, 1);
    sparse_file_add_data(s.get(), raw_.data() + kBlock, 3 * kBlock, 2);
    sparse_file_add_fill(s.get(), 0x22222222, kBlock, 5);
    sparse_file_add_fill(s.get(), 0x33333333, kBlock, 6);
    return s;
  }
  std::string Stream(sparse_file* s) {
    std::string stream;
    // Sparse form without a CRC, the same form DownloadSparse sends, so the two streams can be
    // compared byte for byte.
    sparse_file_callback(s, true, false, Collect, &stream);
    return stream;
  }
  std::string raw_ = std::string(4 * kBlock, '\0');
};

TEST_F(SparseTest, PieceGoesOutInBlocksOf512AndEndsWithTheStagedRest) {
  SparsePtr piece = MakePiece();
  const std::string stream = Stream(piece.get());
  ASSERT_EQ(stream.size(), 16484u);
  ASSERT_EQ(sparse_file_len(piece.get(), true, false), 16484);

  UsbHandle* handle = Open();
  driver_.Packet("DATA00004064");
  driver_.Packet("OKAY");
  EXPECT_EQ(DownloadSparse(State(), handle, piece.get()), 0);
  // One command, at least one run of whole blocks and the 100-byte rest; with fewer writes the
  // checks below would mean little.
  ASSERT_GE(driver_.writes.size(), 3u);
  EXPECT_EQ(driver_.writes.front().bytes, "download:00004064");
  std::string sent;
  for (size_t i = 1; i < driver_.writes.size(); ++i) {
    const std::string& bytes = driver_.writes[i].bytes;
    if (i + 1 < driver_.writes.size()) {
      EXPECT_EQ(bytes.size() % 512, 0u) << i;
    }
    sent += bytes;
  }
  EXPECT_EQ(driver_.writes.back().bytes.size(), 100u);
  EXPECT_EQ(sent, stream);
  EXPECT_EQ(State().usb_buf.fill, 0u);
  // The rising percentages of the piece's own stream, then 100 after its
  // final status.
  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{0, 25, 100, 100}));
  CloseUsbHandle(State(), handle);
}

TEST_F(SparseTest, FailuresAndWhenOneHundredIsPosted) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::vector<FakeUsbDriver::WriteOutcome> writes;
    std::vector<int64_t> posts;
    bool closed;
  };
  // The 25 is reached after the first raw block, 28 + 12 + 4096 = 4,136 of 16,484 bytes. The last
  // 100 means that the piece was streamed, not that it was accepted: it is posted even when the
  // final status is missing or a "FAIL".
  const Case cases[] = {
      {"device refuses the download", {"FAILno room"}, {}, {}, false},
      {"stream write fails", {"DATA00004064"}, {{0, 17}, {ERROR_GEN_FAILURE, 0}}, {0}, true},
      {"final status missing", {"DATA00004064", "!31"}, {}, {0, 25, 100, 100}, true},
      {"device rejects the piece", {"DATA00004064", "FAILbad"}, {}, {0, 25, 100, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SparsePtr piece = MakePiece();
    for (const std::string& p : c.packets) {
      if (p[0] == '!') {
        driver_.ReadError(static_cast<uint32_t>(std::stoul(p.substr(1))));
      } else {
        driver_.Packet(p);
      }
    }
    driver_.write_outcomes.assign(c.writes.begin(), c.writes.end());
    UsbHandle* handle = Open();
    EXPECT_EQ(DownloadSparse(State(), handle, piece.get()), -1);
    EXPECT_EQ(window_.LParams(), c.posts);
    EXPECT_EQ(Released(), c.closed);
    EXPECT_EQ(State().usb_buf.fill, 0u);  // nothing stale for the next piece
    if (!c.closed) CloseUsbHandle(State(), handle);
    driver_.reads.clear();
    driver_.writes.clear();
  }
}

// The first 100 bytes only fill the buffer. With 1000 more, two blocks go out and 76 bytes stay.
// Of the next 2000, 436 complete a block, 1536 go out as one write of three blocks, and 28 stay.
TEST_F(SparseTest, SinkGathersSmallPiecesAndSendsLargeRunsDirectly) {
  UsbHandle* handle = Open();
  std::string data(2000, 's');
  ASSERT_EQ(SparseDataSink(State(), handle, data.data(), 100), 0);
  EXPECT_TRUE(driver_.writes.empty());
  ASSERT_EQ(SparseDataSink(State(), handle, data.data(), 1000), 0);
  ASSERT_EQ(SparseDataSink(State(), handle, data.data(), 2000), 0);
  std::vector<size_t> sizes;
  for (const auto& w : driver_.writes) sizes.push_back(w.bytes.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 512, 1536}));
  EXPECT_EQ(State().usb_buf.fill, 28u);
  // The sink never sends a partial block, and DownloadSparse, which empties the buffer at the end,
  // is not used here, so the test does it.
  State().usb_buf.fill = 0;
  CloseUsbHandle(State(), handle);
}

}  // namespace
}  // namespace fastboot::testing
