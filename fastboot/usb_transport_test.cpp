// The transport over a scripted driver: open and its clean-up, chunking and
// time-outs, partial and failing writes, progress posts, the read's retry
// and the release on a vanished device.
#include "fastboot/usb_transport.h"

#include <gtest/gtest.h>

#include "fastboot/client_fixture.h"

namespace fastboot::testing {
namespace {

using OpenStep = FakeUsbDriver::OpenStep;

// Drives the transport against the fixture's scripted driver and checks each call by its return
// value, the last-error value and what the driver recorded. A test scripts the driver first,
// through a failing open step, queued outcomes or a cap on accepted bytes, then calls the
// transport and inspects the records. Script and records outlive a single call, so tests that loop
// over cases clear or replace them in between. Handles that open successfully go back through
// CloseUsbHandle, since the transport leaves them to the caller.
class TransportTest : public ClientTest {};

TEST_F(TransportTest, OpenFillsAllFieldsAndAnnouncesItself) {
  UsbHandle* handle = Open();
  EXPECT_EQ(handle->interface_handle, driver_.interface_tag());
  EXPECT_EQ(handle->read_endpoint, driver_.read_tag());
  EXPECT_EQ(handle->write_endpoint, driver_.write_tag());
  EXPECT_STREQ(handle->interface_name.get(), "fake-interface");
  EXPECT_EQ(out_.Text(), "Get interface_name\n");
  CloseUsbHandle(State(), handle);
  EXPECT_TRUE(Released());
}

// Fails the open at one step after another. With kCreate no driver handle exists yet, so the
// record is deleted and nothing is closed. From kNameLength on all three handles are open, and
// they close in the order write, read, interface, so the endpoints go before the interface they
// were opened from.
TEST_F(TransportTest, FailedOpenClosesWhatItOpenedAndKeepsTheStepsError) {
  struct Case {
    OpenStep step;
    std::vector<std::string> closed;  // which tags, in order
  };
  const Case cases[] = {
      {OpenStep::kCreate, {}},
      {OpenStep::kReadEndpoint, {"interface"}},
      {OpenStep::kWriteEndpoint, {"read", "interface"}},
      {OpenStep::kNameLength, {"write", "read", "interface"}},
      {OpenStep::kName, {"write", "read", "interface"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The driver is shared by all cases; without this the closes of one case would be counted in
    // the next.
    driver_.closed.clear();
    driver_.fail_at = c.step;
    driver_.open_error = ERROR_ACCESS_DENIED;
    EXPECT_EQ(OpenUsbByName(State(), L"fake"), nullptr);
    std::vector<std::string> closed;
    for (AdbHandle h : driver_.closed) {
      // Whatever is neither the interface nor the read tag is listed as write.
      closed.push_back(h == driver_.interface_tag() ? "interface"
                       : h == driver_.read_tag()    ? "read"
                                                    : "write");
    }
    EXPECT_EQ(closed, c.closed);
    // The step's reason survives the closes (the fake's close resets it).
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The error number is stored before the release and the release does not store again, so it
    // needs no restoring, unlike the last-error value.
    EXPECT_EQ(State().error_number, static_cast<int>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(Released());  // a failed open frees no handle of the caller
}

// The text is built from the stored error number, not from the last-error value, so
// StoreErrorNumber has to run between setting a code and asking for its text.
TEST_F(TransportTest, ErrorNumberTextGivesTheNumberAndItsWindowsMeaning) {
  struct Case {
    uint32_t stored;
    const char* text;
  } cases[] = {
      {ERROR_GEN_FAILURE, "error 31: a device attached to the system is not functioning"},
      {ERROR_SEM_TIMEOUT, "error 121: the semaphore time-out period has expired"},
      {ERROR_INVALID_HANDLE, "error 6: the handle is invalid"},
      {ERROR_BUSY, "error 170: the requested resource is in use"},
      {4711, "error 4711: unknown system error"},
  };
  for (const Case& c : cases) {
    SetLastError(c.stored);
    StoreErrorNumber(State());
    EXPECT_EQ(ErrorNumberText(State()), c.text);
  }
  // Every code a backend can store has a meaning of its own.
  for (uint32_t code : {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                        ERROR_INVALID_HANDLE, ERROR_OUTOFMEMORY, ERROR_GEN_FAILURE,
                        ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER, ERROR_SEM_TIMEOUT,
                        ERROR_BAD_PATHNAME, ERROR_BUSY, ERROR_MORE_DATA,
                        ERROR_OPERATION_ABORTED, ERROR_CONNECTION_REFUSED}) {
    // 4711 has no meaning of its own and yields the fallback text; a listed code that fell back to
    // it too would fail here, and the streamed code tells which one.
    EXPECT_STRNE(SystemErrorMeaning(code), SystemErrorMeaning(4711)) << code;
  }
}

// Lengths of 0 and below are refused before the driver is called, hence the empty chunk lists and
// the -1. A length of 1048577 goes out as a full chunk and a single byte.
TEST_F(TransportTest, WritesGoOutInChunksOfOneMiBWithOneTimeOut) {
  struct Case {
    int length;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {-5, {}},
      {1, {1}},
      {1048576, {1048576}},
      {1048577, {1048576, 1}},
      {3 * 1048576 + 7, {1048576, 1048576, 1048576, 7}},
  };
  std::string data(3 * 1048576 + 7, 'x');
  UsbHandle* handle = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    driver_.writes.clear();
    const int result = UsbBulkWrite(State(), handle, data.data(), c.length);
    EXPECT_EQ(result, c.chunks.empty() ? -1 : c.length);
    std::vector<size_t> chunks;
    for (const auto& w : driver_.writes) {
      chunks.push_back(w.bytes.size());
      // The time-out follows the whole length, not the chunk: for 1048577 bytes both writes carry
      // 8389116 ms, even the one of a single byte.
      EXPECT_EQ(w.timeout_ms, static_cast<uint32_t>(c.length) * 8 + 500);
    }
    EXPECT_EQ(chunks, c.chunks);
  }
  CloseUsbHandle(State(), handle);
}

TEST_F(TransportTest, TimeOutIsClampedInsteadOfWrapping) {
  EXPECT_EQ(TransferTimeout(1), 508u);
  // The last length that fits: 536870849 x 8 + 500 is 3 below the 32-bit maximum, and one more
  // byte adds 8 and passes it.
  EXPECT_EQ(TransferTimeout(536870849), 4294967292u);
  EXPECT_EQ(TransferTimeout(536870850), 0xFFFFFFFFu);  // would wrap to 4
  EXPECT_EQ(TransferTimeout(0x7FFFFFFF), 0xFFFFFFFFu);
}

TEST_F(TransportTest, PartialWritesContinueWhereTheDeviceStopped) {
  UsbHandle* handle = Open();
  driver_.max_written = 1000;
  std::string data(2500, '\0');
  // The pattern repeats only every 256 bytes, so a write resumed at the wrong place, such as the
  // start of the buffer instead of offset 1000, would change the collected bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(UsbBulkWrite(State(), handle, data.data(), 2500), 2500);
  EXPECT_EQ(driver_.writes.size(), 3u);
  EXPECT_EQ(driver_.AllWritten(), data);
  CloseUsbHandle(State(), handle);
}

TEST_F(TransportTest, ImpossibleWriteCountsFailInsteadOfLooping) {
  struct Case {
    const char* name;
    uint32_t written;
  };
  // Ten bytes make one chunk of 10, so 11 is the smallest count above what was offered.
  const Case cases[] = {{"nothing written", 0}, {"more than asked", 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbHandle* handle = Open();
    driver_.write_outcomes = {{ERROR_SUCCESS, c.written}};
    EXPECT_EQ(UsbBulkWrite(State(), handle, "0123456789", 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_NE(handle->write_endpoint, nullptr);  // device not taken for gone
    CloseUsbHandle(State(), handle);
  }
}

TEST_F(TransportTest, VanishedDeviceReleasesTheEndpointsOtherErrorsDoNot) {
  struct Case {
    uint32_t error;
    bool released;
  };
  // A write that times out fails at once and keeps its endpoints; only the read repeats after
  // ERROR_SEM_TIMEOUT.
  const Case cases[] = {{ERROR_INVALID_HANDLE, true}, {ERROR_SEM_TIMEOUT, false},
                        {ERROR_GEN_FAILURE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    UsbHandle* write_handle = Open();
    driver_.write_outcomes = {{c.error, 0}};
    EXPECT_EQ(UsbBulkWrite(State(), write_handle, "abc", 3), -1);
    EXPECT_EQ(State().error_number, static_cast<int>(c.error));
    EXPECT_EQ(write_handle->write_endpoint == nullptr, c.released);

    // The read needs its own handle because the failed write may already have cleared the
    // endpoints of the first one.
    UsbHandle* read_handle = Open();
    if (c.error != ERROR_SEM_TIMEOUT) {  // a time-out is retried, not returned
      driver_.ReadError(c.error);
      char buffer[64];
      EXPECT_EQ(UsbBulkRead(State(), read_handle, buffer), -1);
      EXPECT_EQ(read_handle->read_endpoint == nullptr, c.released);
    }
    if (c.released) {
      EXPECT_EQ(write_handle->interface_handle, nullptr);
      EXPECT_EQ(write_handle->interface_name, nullptr);
    }
    // Closing after a release is allowed: the cleared fields are skipped, so no driver handle is
    // closed twice, and only the record is left to free.
    CloseUsbHandle(State(), write_handle);
    CloseUsbHandle(State(), read_handle);
  }
}

TEST_F(TransportTest, NullHandleFailsWithInvalidHandle) {
  char buffer[64];
  EXPECT_EQ(UsbBulkWrite(State(), nullptr, "a", 1), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Clears the code left by the write, so the next check shows that the read set it itself.
  SetLastError(0);
  EXPECT_EQ(UsbBulkRead(State(), nullptr, buffer), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ReleaseUsbEndpoints(State(), nullptr);
  CloseUsbHandle(State(), nullptr);
  EXPECT_FALSE(Released());
  EXPECT_TRUE(driver_.writes.empty());
}

TEST_F(TransportTest, ReadRepeatsTimeOutsUntilAPacketArrives) {
  UsbHandle* handle = Open();
  driver_.ReadError(ERROR_SEM_TIMEOUT);
  driver_.ReadError(ERROR_SEM_TIMEOUT);
  driver_.ReadError(ERROR_SEM_TIMEOUT);
  driver_.Packet("OKAY");
  char buffer[64];
  EXPECT_EQ(UsbBulkRead(State(), handle, buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "OKAY");
  // Three time-outs and the packet make four driver reads, each with the full time-out again.
  EXPECT_EQ(driver_.read_timeouts, std::vector<uint32_t>(4, 1012));
  CloseUsbHandle(State(), handle);
}

TEST_F(TransportTest, ProgressPercentageArithmetic) {
  struct Case {
    uint32_t done;
    uint32_t size;
    int32_t percent;
  };
  const Case cases[] = {
      {.done = 99, .size = 99, .percent = 0},      // divisor 0
      {.done = 150, .size = 150, .percent = 150},  // divisor 1: small images pass 100
      {.done = 100, .size = 10000, .percent = 1},
      {.done = 5099, .size = 10000, .percent = 50},
      {.done = 10000, .size = 10000, .percent = 100},
      {.done = 1048576, .size = 1048577, .percent = 100},  // divisor 10485: 100.007 truncated
      {.done = 0xFFFFFFFFu, .size = 0xFFFFFFFFu, .percent = 100},
      // single precision rounds the quotient
      {.done = 16777217, .size = 100, .percent = 16777216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.size));
    EXPECT_EQ(ProgressPercentage(c.done, c.size), c.percent);
  }
}

TEST_F(TransportTest, ProgressWritePostsAfterEveryChunk) {
  UsbHandle* handle = Open();
  State().progress.image_size = 1048577;
  std::string data(1048577, 'p');
  EXPECT_EQ(UsbBulkWriteProgress(State(), handle, data.data(), 1048577), 1048577);
  ASSERT_EQ(window_.posts.size(), 2u);
  for (const auto& post : window_.posts) {
    EXPECT_EQ(post.message, 1138u);
    EXPECT_EQ(post.wparam, kPort);
  }
  // The divisor is 10485, so the first chunk already gives 100 and the last byte does not change
  // it; a post goes out even when the percentage stays the same.
  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{100, 100}));
  EXPECT_EQ(State().progress.bytes_done, 1048577u);

  // A 10,000-byte image in four partial writes: divisor 100.
  window_.posts.clear();
  // Replaces the whole context so that the byte count restarts at 0; the 1048577 bytes of the
  // first write would otherwise be added to this image.
  State().progress = {&window_, kPort, 10000, 0};
  driver_.max_written = 2600;
  EXPECT_EQ(UsbBulkWriteProgress(State(), handle, data.data(), 10000), 10000);
  // The driver takes 2600 bytes three times and then 2200. Posts follow what was accepted per
  // driver call, not the size offered.
  EXPECT_EQ(window_.LParams(), (std::vector<int64_t>{26, 52, 78, 100}));
  CloseUsbHandle(State(), handle);
}

}  // namespace
}  // namespace fastboot::testing
