// The file-descriptor helpers at their edges, and the byte-order coding
// against fixed byte patterns.
#include "platform/fd_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/byte_order.h"

namespace platform {
namespace {

TEST(FdIoTest, WholeBuffersAndTheirEnds) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  ASSERT_TRUE(SendAll(ours.get(), "abcdef", 6));
  ASSERT_TRUE(WriteAll(ours.get(), "gh", 2));
  char got[8];
  ASSERT_TRUE(ReadAll(theirs.get(), got, 8));
  EXPECT_EQ("abcdefgh", std::string(got, 8));

  ASSERT_TRUE(WriteAll(ours.get(), "ij", 2));
  EXPECT_TRUE(ours.Close());
  EXPECT_FALSE(ours.valid());
  EXPECT_FALSE(ReadAll(theirs.get(), got, 3));  // two bytes, then the end
  // A peer that has gone is an error, not a SIGPIPE that ends the test.
  EXPECT_FALSE(SendAll(theirs.get(), "k", 1));
}

TEST(ByteOrderTest, FixedPatterns) {
  const uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(0x2211u, GetLe16(bytes));
  EXPECT_EQ(0x44332211u, GetLe32(bytes));
  EXPECT_EQ(0x8877665544332211ull, GetLe(bytes, 8));
  EXPECT_EQ(0x1122334455667788ull, GetBe64(bytes));

  uint8_t out[8] = {};
  PutBe64(out, 0x100000);  // 1 MiB, as a packet length goes on the wire
  const uint8_t mib[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
  EXPECT_EQ(0, std::memcmp(mib, out, 8));
  PutLe(out, 0xFFFFFFFFFFFFFFFEull, 4);  // only the low bytes, the rest kept
  const uint8_t le[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0, 0x10, 0, 0};
  EXPECT_EQ(0, std::memcmp(le, out, 8));
}

}  // namespace
}  // namespace platform
