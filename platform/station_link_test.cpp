// The station link against an in-process listener that speaks the wire
// format directly, and the packet codec.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/station_link.h"
#include "platform/station_messages.h"
#include "platform/station_wire.h"

namespace platform {
namespace {

namespace wire = station_wire;

// A station reduced to its socket: bind, accept, read packets, answer.
class Listener {
 public:
  // The socket listens by the time this returns, so a test can connect first and call Accept later
  // on the same thread: the kernel holds the connection in the queue.
  Listener(const std::string& directory, const std::string& caption) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = wire::SocketPath(directory, caption);
    // Copies the closing NUL too. Nothing here checks the length, so path and NUL must fit
    // sun_path; keep the directory short.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) << path;
    EXPECT_EQ(0, ::listen(fd_, 4));
  }
  ~Listener() {
    // Some tests never accept a connection, and CloseConnection resets conn_ to -1, so there may
    // be nothing to close.
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Blocks until a client has connected, so call ConnectStation first when both run on one thread.
  void Accept() { conn_ = ::accept(fd_, nullptr, nullptr); }
  void CloseConnection() {
    ::close(conn_);
    conn_ = -1;
  }
  // Closes both sockets, as when a station's process ends. The destructor closes fd_ without a
  // test, so fd_ gets a fresh, unbound socket for it to close.
  void CloseAll() {
    CloseConnection();
    ::close(fd_);
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // keeps the destructor simple
  }
  // Blocks until a packet arrives. One recv gives one whole packet, because SOCK_SEQPACKET keeps
  // packet boundaries.
  wire::Packet Receive() {
    std::string buf(wire::kMaxPacket, '\0');
    const ssize_t n = ::recv(conn_, buf.data(), buf.size(), 0);
    EXPECT_GT(n, 0);
    // After a failed recv the buffer becomes empty instead of being resized to a huge size from
    // -1; the expectations report the failure and a blank packet is returned.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    auto packet = wire::DecodePacket(buf);
    EXPECT_TRUE(packet.has_value());
    return packet.value_or(wire::Packet{});
  }
  void Answer(int64_t result) {
    const std::string a = wire::EncodeAnswer(result);
    ::send(conn_, a.data(), a.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
};

class StationLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the short path leaves room for the socket name
    // within sun_path.
    dir_ = "/tmp/hs_link_" + std::to_string(::getpid());
    // A socket file left by an earlier run with the same id would make bind fail.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(StationLinkTest, AnyCaptionPostsKeepValuesAndOrder) {
  // The socket name is a hash of 16 hex digits whatever the caption, so neither the slashes nor
  // the 255 characters can change the folder or the length of the path.
  const std::string captions[] = {
      "Station 1", "", std::string(255, 'x'), "下载站 Ünïcødé", "a/b\\c d/../e",
  };
  for (const std::string& caption : captions) {
    SCOPED_TRACE(caption);
    Listener station(dir_, caption);
    auto window = ConnectStation(dir_, caption);
    ASSERT_NE(nullptr, window);
    station.Accept();
    const struct {
      uint32_t message;
      int64_t wparam;
      int64_t lparam;
    } posts[] = {
        {UM_PORT_STATUS, 3, 0},       {UM_PORT_STATUS, 3, 1002},
        {UM_PORT_NO_MATCH, 49, 39},   {UM_PORT_NO_MATCH_END, -1, INT64_MIN},
        {0xFFFFFFFFu, INT64_MAX, -1},
    };
    // All five are sent before any is read, so they have to fit the socket's queue: Post drops
    // what does not.
    for (const auto& p : posts) window->Post(p.message, p.wparam, p.lparam);
    for (const auto& p : posts) {
      const wire::Packet got = station.Receive();
      EXPECT_EQ(p.message, got.message);
      EXPECT_EQ(p.wparam, got.wparam);
      EXPECT_EQ(p.lparam, got.lparam);
    }
  }
}

TEST_F(StationLinkTest, NobodyPublishingIsTheNullWindow) {
  EXPECT_EQ(nullptr, ConnectStation(dir_, "nobody publishes this"));
  {
    Listener gone(dir_, "gone");
  }  // leaves its socket file behind, nobody listens on it
  // A refused connection does not count as a busy station, so ConnectStation gives up at once
  // instead of retrying for its full second.
  EXPECT_EQ(nullptr, ConnectStation(dir_, "gone"));
  EXPECT_EQ(nullptr, ConnectStation(dir_ + "/missing/folder", "x"));
  // Longer than sun_path, so this returns null before a socket is even opened.
  EXPECT_EQ(nullptr,
            ConnectStation("/tmp/" + std::string(200, 'd'), "path longer than a socket address"));
}

TEST_F(StationLinkTest, FailureTextArrivesWholeAndReturnsTheAnswer) {
  Listener station(dir_, "S");
  auto window = ConnectStation(dir_, "S");
  ASSERT_NE(nullptr, window);
  station.Accept();
  // The length is explicit because the text holds a NUL: 11 + 3 ("|3|") + 3 (the E9 byte and "rr")
  // + 1 + 2 = 20. E9 followed by "r" is not valid UTF-8, so the bytes must travel unconverted.
  const std::string text = std::string("Hollowstave|3|\xE9rr\0or", 20);
  // SendCopyData blocks until the answer comes, so the station has to answer from another thread;
  // on one thread the call would time out and return 0.
  std::thread answerer([&] {
    const wire::Packet got = station.Receive();
    EXPECT_EQ(WM_COPYDATA, got.message);
    EXPECT_EQ(1234, got.wparam);
    EXPECT_EQ(0, got.lparam);
    EXPECT_EQ(0u, got.dw_data);
    EXPECT_EQ(text, got.text.value_or(""));
    station.Answer(77);
  });
  EXPECT_EQ(77, window->SendCopyData(1234, 0, text.data(), static_cast<uint32_t>(text.size())));
  // The thread uses the locals by reference, so it must end before they do.
  answerer.join();
}

TEST_F(StationLinkTest, HungStationBlocksNeitherPostsNorTheTextForever) {
  Listener station(dir_, "hung");
  auto window = ConnectStation(dir_, "hung");
  ASSERT_NE(nullptr, window);
  station.Accept();  // and then never reads
  // Far more than the queue takes. Each post carries its index, so the reads at the end can check
  // that the first ones arrived in order.
  for (int i = 0; i < 100000; ++i) window->Post(UM_PORT_STATUS, 0, i);  // queue fills; rest lost
  const auto start = std::chrono::steady_clock::now();
  // With the queue full the text cannot even be sent: the call waits for room until its deadline
  // and returns 0.
  EXPECT_EQ(0, window->SendCopyData(1, 0, "t", 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(30));  // bounded, not forever
  // What was queued before the queue filled arrives in order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i, station.Receive().lparam);
}

TEST_F(StationLinkTest, VanishedStationLosesEverythingQuietly) {
  Listener station(dir_, "vanishing");
  auto window = ConnectStation(dir_, "vanishing");
  ASSERT_NE(nullptr, window);
  station.Accept();
  station.CloseAll();
  window->Post(UM_PORT_STATUS, 0, 0);  // no SIGPIPE, no error
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, window->SendCopyData(1, 0, "t", 1));
  // Sending to a closed peer fails with an error other than a full queue, so the call returns
  // without waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(StationWireTest, SocketNamesAreFnv1aOfTheCaption) {
  struct Case {
    std::string caption;
    // Fixed values, because station and worker each compute the name and meet only if both get the
    // same one. The empty caption gives the FNV-1a starting value.
    const char* want;
  } cases[] = {
      {"", "cbf29ce484222325"}, {"a", "af63dc4c8601ec8c"}, {"foobar", "85944171f73967e8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(c.want, wire::SocketName(c.caption));
  }
}

TEST(StationWireTest, PacketLayoutAndMalformedPackets) {
  const std::string post = wire::EncodePost(1138, 3, 1002);
  // Little-endian: message 1138 is 0x472, so 72 04 00 00, then four zero bytes, then wparam and
  // lparam with 8 bytes each (1002 is 0x3EA, so EA 03): 4 + 4 + 8 + 8 = 24.
  EXPECT_EQ(std::string("\x72\x04\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\xea\x03\0\0\0\0\0\0", 24), post);
  // The same 24 bytes, then 8 for dw_data, 4 for the text length and the text itself: 24 + 8 + 4 +
  // 2 = 38. The -2 travels in two's complement, as FE followed by seven FF.
  const std::string text = wire::EncodeCopyData(-2, 5, "ab");
  EXPECT_EQ(std::string("\x4a\0\0\0\0\0\0\0\xfe\xff\xff\xff\xff\xff\xff\xff\0\0\0\0\0\0\0\0"
                        "\x05\0\0\0\0\0\0\0\x02\0\0\0ab", 38),
            text);
  auto decoded = wire::DecodePacket(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(-2, decoded->wparam);
  EXPECT_EQ(5u, decoded->dw_data);
  EXPECT_EQ("ab", decoded->text.value_or(""));

  std::string reserved = post;
  // Byte 4 is the first of the four after the message number, which must be zero.
  reserved[4] = 1;
  std::string long_cb = text;
  // Byte 32 is the low byte of the text length (24 + 8 = 32): it now claims 3 bytes where 2
  // follow.
  long_cb[32] = 3;
  // A packet must have exactly the length its content calls for: one byte short, one byte over, a
  // cut inside the length field (35 of 36) and a text longer than declared are all refused.
  const std::string malformed[] = {
      "", post.substr(0, 23), post + "x", reserved, text.substr(0, 35), long_cb, text + "c",
  };
  for (const std::string& bytes : malformed) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FALSE(wire::DecodePacket(bytes).has_value());
  }
  EXPECT_EQ(-5, wire::DecodeAnswer(wire::EncodeAnswer(-5)));
  EXPECT_FALSE(wire::DecodeAnswer("1234567").has_value());
}

}  // namespace
}  // namespace platform
