// A scripted stand-in for the driver seam in unit tests: it records every
// write and close and answers reads from a queue of packets or errors, so a
// test can show faults a real device will not produce on demand.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "fastboot/usb_driver.h"

namespace fastboot::testing {

class FakeUsbDriver : public UsbDriver {
 public:
  struct Write {
    std::string bytes;
    uint32_t timeout_ms;
  };
  // One scripted read: a packet, or a failure with `error`.
  struct Read {
    std::string packet;
    uint32_t error = ERROR_SUCCESS;
  };
  // One scripted write outcome; unscripted writes take everything.
  struct WriteOutcome {
    uint32_t error = ERROR_SUCCESS;  // non-zero: the call fails
    uint32_t written = 0;
  };

  // Knobs for the open: the step that fails and its error.
  enum class OpenStep { kNone, kCreate, kReadEndpoint, kWriteEndpoint, kNameLength, kName };
  OpenStep fail_at = OpenStep::kNone;
  uint32_t open_error = ERROR_FILE_NOT_FOUND;
  std::string name = "fake-interface";

  std::deque<Read> reads;          // when empty: the device is gone
  std::deque<WriteOutcome> write_outcomes;
  uint32_t max_written = 0xFFFFFFFFu;  // partial writes when smaller

  std::vector<Write> writes;
  std::vector<uint32_t> read_timeouts;
  std::vector<AdbHandle> closed;

  void Packet(const std::string& packet) { reads.push_back({packet, ERROR_SUCCESS}); }
  void ReadError(uint32_t error) { reads.push_back({"", error}); }

  // Every byte written, in order.
  std::string AllWritten() const {
    std::string all;
    for (const Write& w : writes) all += w.bytes;
    return all;
  }

  AdbHandle interface_tag() { return &interface_; }
  AdbHandle read_tag() { return &read_; }
  AdbHandle write_tag() { return &write_; }

  AdbHandle AdbCreateInterfaceByName(const wchar_t*) override {
    return Fails(OpenStep::kCreate) ? nullptr : &interface_;
  }
  AdbHandle AdbOpenDefaultBulkReadEndpoint(AdbHandle, int, int) override {
    return Fails(OpenStep::kReadEndpoint) ? nullptr : &read_;
  }
  AdbHandle AdbOpenDefaultBulkWriteEndpoint(AdbHandle, int, int) override {
    return Fails(OpenStep::kWriteEndpoint) ? nullptr : &write_;
  }
  bool AdbGetInterfaceName(AdbHandle, void* buffer, unsigned long* chars,
                           bool) override {
    if (buffer == nullptr) {
      *chars = Fails(OpenStep::kNameLength) ? 0 : name.size() + 1;
      return false;
    }
    if (Fails(OpenStep::kName)) return false;
    std::copy(name.c_str(), name.c_str() + name.size() + 1, static_cast<char*>(buffer));
    return true;
  }
  bool AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                            uint32_t length, uint32_t* written,
                            uint32_t timeout_ms) override {
    *written = 0;
    if (endpoint != &write_) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    uint32_t count = std::min(length, max_written);
    if (!write_outcomes.empty()) {
      const WriteOutcome outcome = write_outcomes.front();
      write_outcomes.pop_front();
      if (outcome.error != ERROR_SUCCESS) {
        SetLastError(outcome.error);
        return false;
      }
      count = outcome.written;
    }
    writes.push_back({std::string(static_cast<const char*>(data),
                                  std::min(count, length)),
                      timeout_ms});
    *written = count;
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  bool AdbReadEndpointSync(AdbHandle endpoint, void* buffer, uint32_t length,
                           uint32_t* read, uint32_t timeout_ms) override {
    *read = 0;
    read_timeouts.push_back(timeout_ms);
    if (endpoint != &read_ || reads.empty()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    const Read next = reads.front();
    reads.pop_front();
    if (next.error != ERROR_SUCCESS) {
      SetLastError(next.error);
      return false;
    }
    const size_t n = std::min<size_t>(next.packet.size(), length);
    std::copy(next.packet.data(), next.packet.data() + n, static_cast<char*>(buffer));
    *read = static_cast<uint32_t>(n);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  bool AdbCloseHandle(AdbHandle handle) override {
    closed.push_back(handle);
    SetLastError(ERROR_SUCCESS);  // closing overwrites the reason, as Windows may
    return true;
  }

 private:
  bool Fails(OpenStep step) {
    if (fail_at != step) return false;
    SetLastError(open_error);
    return true;
  }

  char interface_ = 0;
  char read_ = 0;
  char write_ = 0;
};

}  // namespace fastboot::testing
