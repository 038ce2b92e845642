// A port's lock: held by one holder at a time, and the run it describes
// comes back byte for byte whatever the terminal's texts hold, or not at
// all when the description was cut short.
#include "station/run/port_lock.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace station {
namespace {

using platform::testing::ScratchDir;
using platform::testing::WriteFile;

StatusOr<std::unique_ptr<PortLock>> Take(const std::string& dir, int port) {
  return PortLock::Take(FileSystem::Default(), dir, port);
}

// Both holders live in this process, so the test needs a lock that also shuts out a second Take by
// the process that has it.
TEST(PortLockTest, OneHolderAtATimeAndPortsApart) {
  ScratchDir scratch;
  auto first = Take(scratch.path(), 3);
  ASSERT_TRUE(first.ok() && *first) << first.status().message();
  auto second = Take(scratch.path(), 3);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(nullptr, *second);
  auto other = Take(scratch.path(), 4);
  EXPECT_TRUE(other.ok() && *other);
  // Destroying the PortLock is what releases the port.
  first->reset();
  auto again = Take(scratch.path(), 3);
  EXPECT_TRUE(again.ok() && *again);
}

TEST(PortLockTest, DescribedRunComesBackWholeForAnyTerminalText) {
  ScratchDir scratch;
  std::string every_byte;
  // 255 bytes, newline and '=' among them; only NUL is left out.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  // The second text would pass for a serial line of its own if it were written raw.
  const std::string serials[] = {"VICTIM,0,1,9", "a=b\nserial=forged", "\xff\xfe", every_byte};
  for (const std::string& serial : serials) {
    HeldRun run{.station_pid = 4242,
                .started_ms = 1'797'326'427'123,
                .serial = serial,
                .physical_id = "usb:1-" + serial,
                .interface_path = "@" + serial,
                .result_path = scratch.path() + "/r.json",
                .log_path = ""};
    {
      // Held only to the end of this block, or the Take after it would give null. The description
      // has to outlast the lock, in the file.
      auto lock = Take(scratch.path(), 1);
      ASSERT_TRUE(lock.ok() && *lock);
      ASSERT_TRUE((*lock)->Describe(run).ok());
    }
    auto lock = Take(scratch.path(), 1);
    ASSERT_TRUE(lock.ok() && *lock);
    const std::optional<HeldRun> left = (*lock)->Left();
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(run.station_pid, left->station_pid);
    EXPECT_EQ(run.started_ms, left->started_ms);
    EXPECT_EQ(run.serial, left->serial);
    EXPECT_EQ(run.physical_id, left->physical_id);
    EXPECT_EQ(run.interface_path, left->interface_path);
    EXPECT_EQ(run.result_path, left->result_path);
    // An empty field still counts as present and does not void the description.
    EXPECT_EQ("", left->log_path);
    ASSERT_TRUE((*lock)->Clear().ok());
    EXPECT_FALSE((*lock)->Left().has_value());
  }
}

// Left gives a whole run or none. The second text ends in an unfinished serial line, and the third
// has every field but a station_pid of 3z, which must not be read as 3.
TEST(PortLockTest, DescriptionCutShortIsNoRun) {
  ScratchDir scratch;
  const std::string cases[] = {"station_pid=31\n",  // fields missing
                               "station_pid=31\nstarted_ms=31\nserial=4",
                               "station_pid=3z\nstarted_ms=31\nserial=\nphysical_id=\n"
                               "interface_path=\nresult_path=\nlog_path=\n"};
  for (const std::string& text : cases) {
    // Makes the ports folder for WriteFile. The lock is a temporary, freed when the statement
    // ends, so the Take below can succeed.
    ASSERT_TRUE(Take(scratch.path(), 2).ok());
    WriteFile(scratch.path() + "/ports/2.lock", text);
    auto lock = Take(scratch.path(), 2);
    ASSERT_TRUE(lock.ok() && *lock);
    EXPECT_FALSE((*lock)->Left().has_value()) << text;
  }
}

}  // namespace
}  // namespace station
