// The open handles of a driver backend: each names an interface or one of
// its bulk endpoints and shares ownership of the backend's connection
// object. A lookup hands out that shared ownership, so a call that is
// still using a connection keeps it alive while another thread closes the
// handle; the close only marks it closed (and the backend wakes the call).
// Handle values come from one process-wide counter and are never reused,
// so a closed handle stays invalid and the two backends never hand out the
// same value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "fastboot/usb_driver.h"

namespace fastboot {

enum class HandleKind { kInterface, kReadEndpoint, kWriteEndpoint };

// A new handle value, unique in the process.
AdbHandle NextHandleValue();

// `Connection` has `bool Dead() const`: a dead connection's handles fail
// as closed ones do, though they stay in the table until closed.
template <typename Connection>
class HandleTable {
 public:
  struct Entry {
    HandleKind kind;
    std::shared_ptr<Connection> connection;
  };

  AdbHandle Add(HandleKind kind, std::shared_ptr<Connection> connection) {
    const AdbHandle handle = NextHandleValue();
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(handle, Entry{kind, std::move(connection)});
    return handle;
  }

  // The connection of a live handle of `kind`; null with
  // ERROR_INVALID_HANDLE for an unknown or closed handle, another kind, or
  // a dead connection.
  std::shared_ptr<Connection> Find(AdbHandle handle, HandleKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.kind != kind || it->second.connection->Dead()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    return it->second.connection;
  }

  // Takes the handle out of the table; nullopt with ERROR_INVALID_HANDLE
  // when it is not there.
  std::optional<Entry> Remove(AdbHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return std::nullopt;
    }
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<AdbHandle, Entry> entries_;
};

}  // namespace fastboot
