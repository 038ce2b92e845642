// The last-error value, the path conversions and the backend chooser: a
// path goes to the loopback backend when it is a "tcp:" path or names a
// device registered in the device directory, otherwise to libusb. Every
// handle remembers which backend made it.
#include "fastboot/usb_driver.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "fastboot/handle_table.h"
#include "fastboot/libusb_driver.h"
#include "fastboot/loopback_driver.h"
#include "fastboot/usb_path.h"
#include "platform/runtime_dir.h"

namespace fastboot {
namespace {

// Each thread has its own slot, so a failure on one thread cannot replace the reason another is
// about to read. The code in this file writes it only when a call fails, so the value says nothing
// after a call that succeeded.
thread_local uint32_t last_error = ERROR_SUCCESS;

struct SystemError {
  uint32_t code;
  const char* meaning;
};
// SystemErrorMeaning searches this from the top, so the order is free. A new ERROR_ constant needs
// a row here, or its text becomes "unknown system error".
constexpr SystemError kSystemErrors[] = {
    {ERROR_SUCCESS, "the operation completed successfully"},
    {ERROR_FILE_NOT_FOUND, "the system cannot find the file specified"},
    {ERROR_ACCESS_DENIED, "access is denied"},
    {ERROR_INVALID_HANDLE, "the handle is invalid"},
    {ERROR_OUTOFMEMORY, "not enough memory resources are available to complete this operation"},
    {ERROR_GEN_FAILURE, "a device attached to the system is not functioning"},
    {ERROR_NOT_SUPPORTED, "the request is not supported"},
    {ERROR_INVALID_PARAMETER, "the parameter is incorrect"},
    {ERROR_SEM_TIMEOUT, "the semaphore time-out period has expired"},
    {ERROR_BAD_PATHNAME, "the specified path is invalid"},
    {ERROR_BUSY, "the requested resource is in use"},
    {ERROR_MORE_DATA, "more data is available"},
    {ERROR_OPERATION_ABORTED,
     "the I/O operation has been aborted because of either a thread exit or an "
     "application request"},
    {ERROR_CONNECTION_REFUSED, "the remote computer refused the network connection"},
};

// An open chooses the backend, and later calls find it again by looking up the handle in owners_.
// The lock covers just the map and is released before the backend is called, so a read that waits
// out its timeout does not hold up other threads' lookups.
class ChooserDriver : public UsbDriver {
 public:
  AdbHandle AdbCreateInterfaceByName(const wchar_t* path) override {
    const std::string narrow = NarrowPath(path);
    // A path of the TCP form is settled here: when it fails, null goes back with the loopback
    // backend's reason and USB is not tried.
    if (ParseTcpPath(narrow)) return CreateWith(&loopback_, path);
    if (!loopback_.RegisteredSocket(narrow).empty()) {
      AdbHandle handle = CreateWith(&loopback_, path);
      if (handle != nullptr) return handle;
      // A socket left behind by a simulator that is gone must not hide a
      // real terminal with the same ids. Unless USB found that terminal and
      // could not use it, the loopback reason is the one worth reporting.
      const uint32_t loopback_error = GetLastError();
      // The loopback reason is saved before this call because the USB attempt may overwrite the
      // thread's last-error value.
      handle = CreateWith(&libusb_, path);
      const uint32_t usb_error = GetLastError();
      // If loopback left 1225 and USB leaves 2 (not found), the caller sees 1225. If USB leaves 5
      // or 170, that value stays, since it speaks of a device that is present.
      if (handle == nullptr && usb_error != ERROR_ACCESS_DENIED &&
          usb_error != ERROR_BUSY) {
        SetLastError(loopback_error);
      }
      return handle;
    }
    return CreateWith(&libusb_, path);
  }
  AdbHandle AdbOpenDefaultBulkReadEndpoint(AdbHandle interface_handle,
                                           int access_mode,
                                           int sharing_mode) override {
    UsbDriver* backend = Owner(interface_handle);
    if (backend == nullptr) return Invalid<AdbHandle>(nullptr);
    AdbHandle endpoint = backend->AdbOpenDefaultBulkReadEndpoint(
        interface_handle, access_mode, sharing_mode);
    // Reads, writes and closing look an endpoint up by its own value, not through its interface,
    // so it needs an entry of its own. A null endpoint is not recorded and keeps the backend's
    // reason.
    Remember(endpoint, backend);
    return endpoint;
  }
  AdbHandle AdbOpenDefaultBulkWriteEndpoint(AdbHandle interface_handle,
                                            int access_mode,
                                            int sharing_mode) override {
    UsbDriver* backend = Owner(interface_handle);
    if (backend == nullptr) return Invalid<AdbHandle>(nullptr);
    AdbHandle endpoint = backend->AdbOpenDefaultBulkWriteEndpoint(
        interface_handle, access_mode, sharing_mode);
    Remember(endpoint, backend);
    return endpoint;
  }
  bool AdbGetInterfaceName(AdbHandle interface_handle, void* buffer,
                           unsigned long* chars, bool ansi) override {
    UsbDriver* backend = Owner(interface_handle);
    if (backend == nullptr) return Invalid(false);
    return backend->AdbGetInterfaceName(interface_handle, buffer, chars, ansi);
  }
  bool AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                            uint32_t length, uint32_t* written,
                            uint32_t timeout_ms) override {
    UsbDriver* backend = Owner(endpoint);
    if (backend == nullptr) return Invalid(false);
    return backend->AdbWriteEndpointSync(endpoint, data, length, written,
                                         timeout_ms);
  }
  bool AdbReadEndpointSync(AdbHandle endpoint, void* buffer, uint32_t length,
                           uint32_t* read, uint32_t timeout_ms) override {
    UsbDriver* backend = Owner(endpoint);
    if (backend == nullptr) return Invalid(false);
    return backend->AdbReadEndpointSync(endpoint, buffer, length, read,
                                        timeout_ms);
  }
  bool DescribeInterface(AdbHandle interface_handle, OpenedDevice* opened) override {
    UsbDriver* backend = Owner(interface_handle);
    // An unknown handle gives plain false here and leaves the last-error value alone, unlike the
    // driver operations around it.
    return backend != nullptr && backend->DescribeInterface(interface_handle, opened);
  }
  bool AdbCloseHandle(AdbHandle handle) override {
    UsbDriver* backend = Owner(handle);
    if (backend == nullptr) return Invalid(false);
    {
      // The entry goes before the backend closes the handle, so a value handed out again cannot
      // lose its new entry to this erase. A second close then finds no owner and fails with
      // ERROR_INVALID_HANDLE. Endpoints opened from an interface keep their entries until they are
      // closed themselves.
      std::lock_guard<std::mutex> lock(mutex_);
      owners_.erase(handle);
    }
    return backend->AdbCloseHandle(handle);
  }

 private:
  template <typename T>
  static T Invalid(T value) {
    SetLastError(ERROR_INVALID_HANDLE);
    return value;
  }
  AdbHandle CreateWith(UsbDriver* backend, const wchar_t* path) {
    AdbHandle handle = backend->AdbCreateInterfaceByName(path);
    Remember(handle, backend);
    return handle;
  }
  void Remember(AdbHandle handle, UsbDriver* backend) {
    // A recorded null would make Owner find a backend for it, and calls on a null handle would no
    // longer fail here with ERROR_INVALID_HANDLE.
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    owners_[handle] = backend;
  }
  // The pointer stays good after the lock is released, because it points to loopback_ or libusb_,
  // which live as long as the chooser.
  UsbDriver* Owner(AdbHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = owners_.find(handle);
    return it == owners_.end() ? nullptr : it->second;
  }

  // The client follows its environment (HOLLOWSTAVE_DEVICE_DIR) as it is
  // at each open.
  LoopbackDriver loopback_{[] {
    return platform::RuntimeFolderFromEnvironment(platform::RuntimeFolder::kDevices);
  }};
  LibusbDriver libusb_;
  std::mutex mutex_;  // the benchmark and tests open devices from threads
  // Both backends share this one key space, so they must not hand out the same value for two open
  // handles: the later entry would replace the earlier and send its calls to the wrong backend.
  std::unordered_map<AdbHandle, UsbDriver*> owners_;
};

}  // namespace

const char* SystemErrorMeaning(uint32_t code) {
  for (const SystemError& error : kSystemErrors) {
    if (error.code == code) return error.meaning;
  }
  return "unknown system error";
}

// Gives 0x1000, 0x1010, 0x1020 and so on, so the first values are far from null, and the atomic
// step gives two threads different ones. These are numbers in pointer form and must not be
// dereferenced.
AdbHandle NextHandleValue() {
  static std::atomic<uintptr_t> next{0x1000};
  return reinterpret_cast<AdbHandle>(next.fetch_add(0x10));
}

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

UsbDriver* DefaultUsbDriver() {
  static UsbDriver* driver = new ChooserDriver();  // never destroyed
  return driver;
}

std::wstring WidenPath(std::string_view path) {
  std::wstring wide;
  wide.reserve(path.size());
  // The step through unsigned char keeps byte 0xE9 as 0x00E9. A signed char would be sign-extended
  // to a huge value, which NarrowPath would turn into '?'.
  for (char c : path) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::string NarrowPath(const wchar_t* path) {
  std::string narrow;
  if (path == nullptr) return narrow;
  for (; *path != L'\0'; ++path) {
    const auto c = static_cast<unsigned long>(*path);
    // A character of 256 or more has no single byte. Cutting it down would produce an unrelated
    // one, as 0x0141 would become 'A' (0x41), so '?' takes its place.
    narrow.push_back(c < 256 ? static_cast<char>(c) : '?');
  }
  return narrow;
}

bool CopyInterfaceName(const std::string& name, void* buffer, unsigned long* chars, bool ansi) {
  // Counted in characters, not bytes: "abc" needs 4, and the wide copy below multiplies that by
  // the size of wchar_t. The caller must pass a valid `chars` even when it has no buffer.
  const unsigned long needed = static_cast<unsigned long>(name.size()) + 1;
  if (buffer == nullptr || *chars < needed) {
    *chars = needed;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  if (ansi) {
    std::memcpy(buffer, name.c_str(), needed);
  } else {
    const std::wstring wide = WidenPath(name);
    std::memcpy(buffer, wide.c_str(), needed * sizeof(wchar_t));
  }
  return true;
}

}  // namespace fastboot
