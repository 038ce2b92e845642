// The hub's bus as seen from several terminals: reservations with given
// times, so nothing here depends on how fast the machine runs.
#include "tools/devsim/link_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

using testing::TempDir;
using testing::WriteFile;
using Clock = HubBus::Clock;

std::unique_ptr<HubBus> Open(const std::string& dir, const std::string& hub) {
  std::string error;
  auto bus = HubBus::Open(dir, hub, &error);
  EXPECT_NE(nullptr, bus) << error;
  return bus;
}

TEST(HubBusTest, TerminalsOnOneHubTakeTurnsAndOtherHubsDoNot) {
  TempDir dir;
  auto a1 = Open(dir.path(), "line 1");
  auto a2 = Open(dir.path(), "line 1");
  auto b = Open(dir.path(), "line 2");
  const Clock::time_point t0{std::chrono::hours(1000)};
  const auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  struct Case {
    HubBus* bus;
    double ready;
    double seconds;
    double end;
  } cases[] = {
      {a1.get(), 0, 1, 1},      // an idle bus starts the transfer when it is ready
      {a2.get(), 0, 1, 2},      // the same hub: after the first
      {b.get(), 0, 1, 1},       // another hub: its own bus
      {a1.get(), 0.5, 0.25, 2.25},  // ready while the bus is busy: waits its turn
      {a2.get(), 5, 0.5, 5.5},  // the bus idled meanwhile: nothing owed
      {b.get(), 1, 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at(c.end), c.bus->Reserve(at(c.ready), c.seconds));
  }
  // A terminal that joins later sees what the bus holds.
  EXPECT_EQ(at(6.5), Open(dir.path(), "line 1")->Reserve(at(0), 1));
}

// Whole transfers, as a USB front hands them over: each follows its own
// terminal's last one, and terminals on one hub also follow each other's.
TEST(LinkModelTest, WholeTransfersShareTheHubAndKeepTheirOwnOrder) {
  TempDir dir;
  const auto model = [&](const std::string& hub) {
    LinkOptions options;
    options.rate = 1024;          // bytes a second
    options.latency_us = 250000;  // a quarter of a second
    options.hub = hub;
    auto link = std::make_unique<LinkModel>(options);
    std::string error;
    EXPECT_TRUE(link->JoinHub(dir.path(), &error)) << error;
    return link;
  };
  auto a = model("line");
  auto b = model("line");
  auto alone = model("");
  const Clock::time_point t0{std::chrono::hours(1000)};
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  struct Case {
    LinkModel* link;
    int ready_ms;
    uint64_t bytes;
    int end_ms;
  } cases[] = {
      {a.get(), 0, 768, 1000},      // latency and bytes from when it was handed over
      {b.get(), 0, 256, 1500},      // the same hub: after a's
      {alone.get(), 0, 256, 500},   // no hub: its own link
      {alone.get(), 0, 0, 750},     // after its own last, the latency alone
      {a.get(), 1250, 0, 1750},     // handed over while b's was on the bus
      {b.get(), 3000, 1024, 4250},  // the bus idled meanwhile: nothing owed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ms(c.end_ms), c.link->Transfer(ms(c.ready_ms), c.bytes));
  }
}

// The file is named from a hash, never from the name's text, and a file
// left from another boot (another clock) does not hold the bus.
TEST(HubBusTest, BusFileIsNamedByHashAndAStaleOneStartsAfresh) {
  TempDir dir;
  const std::string name = HubBus::FileName("../../etc/passwd");
  EXPECT_EQ(0u, name.rfind(".hub-", 0));
  EXPECT_EQ(std::string::npos, name.find('/'));
  EXPECT_NE(name, HubBus::FileName("../../etc/passwe"));
  WriteFile(dir / name, std::string(8, '\x7f') + std::string(36, 'x'));
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_EQ(t0 + std::chrono::seconds(1), Open(dir.path(), "../../etc/passwd")->Reserve(t0, 1));
  EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir.path()),
                              std::filesystem::directory_iterator()));
  // Anything but a plain file under a hub's name is refused, not waited on.
  ASSERT_EQ(0, ::mkfifo((dir / HubBus::FileName("fifo")).c_str(), 0600));
  std::string error;
  EXPECT_EQ(nullptr, HubBus::Open(dir.path(), "fifo", &error));
  EXPECT_EQ(dir / HubBus::FileName("fifo") + ": not a regular file", error);
}

}  // namespace
}  // namespace devsim
