// Real terminals over libusb-1.0. An interface handle owns the opened
// device and its claimed fastboot interface; the endpoint handles name its
// bulk endpoints. libusb's results become the system error codes the
// transport tests (time-out, vanished device, ...).
//
// Large writes are written behind: a call copies its data, queues it and
// returns once the write before it has gone out, so the next one is queued
// while this one is still on the link and the link does not wait for the
// host between chunks. A failure of a queued write is reported by the next
// call on the device (a write, or the status read that follows the data).
#include "fastboot/libusb_driver.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fastboot/client_state.h"
#include "fastboot/handle_table.h"
#include "fastboot/protocol_constants.h"

namespace fastboot {
namespace {

// Writes of at least this size are written behind; commands and the small
// writes of a sparse stream go out one at a time.
constexpr uint32_t kWriteBehindMin = 64 * 1024;

// One queued bulk write and the copy of its data.
struct QueuedWrite {
  libusb_transfer* transfer = nullptr;
  std::vector<unsigned char> data;
  int completed = 0;  // set by libusb's callback

  ~QueuedWrite() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
};

// What a finished transfer means for the caller: 0, or the system error.
uint32_t TransferError(const libusb_transfer& t) {
  switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return t.actual_length == t.length ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return ERROR_INVALID_HANDLE;
    case LIBUSB_TRANSFER_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    default:  // error, stall, overflow
      return ERROR_GEN_FAILURE;
  }
}

struct Device {
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  FastbootInterface interface;
  std::string name;
  std::string serial;    // as the device reported it when it was opened
  std::string location;  // "usb-<bus>-<ports>"
  std::atomic<bool> closed{false};

  std::mutex io_mutex;       // one transfer sequence at a time
  QueuedWrite queue[2];      // alternately: one on the link, one being queued
  QueuedWrite* pending = nullptr;

  bool Dead() const { return closed; }

  ~Device() {
    if (pending != nullptr) {
      libusb_cancel_transfer(pending->transfer);
      Wait(*pending);
    }
    if (handle != nullptr) {
      libusb_release_interface(handle, interface.number);
      libusb_close(handle);
    }
  }

  void Wait(QueuedWrite& write) {
    while (!write.completed) libusb_handle_events_completed(context, &write.completed);
  }

  // Waits for the queued write; 0, or its system error. Called with
  // io_mutex held.
  uint32_t FinishPending() {
    if (pending == nullptr) return ERROR_SUCCESS;
    QueuedWrite& write = *pending;
    pending = nullptr;
    Wait(write);
    return TransferError(*write.transfer);
  }

  // Queues `length` bytes in the free slot; false with the last error set
  // when libusb refuses them.
  bool Queue(const void* data, uint32_t length, uint32_t timeout_ms, QueuedWrite** queued) {
    QueuedWrite& slot = pending == &queue[0] ? queue[1] : queue[0];
    if (slot.transfer == nullptr) slot.transfer = libusb_alloc_transfer(0);
    if (slot.transfer == nullptr) {
      SetLastError(ERROR_OUTOFMEMORY);
      return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    slot.data.assign(bytes, bytes + length);
    slot.completed = 0;
    libusb_fill_bulk_transfer(
        slot.transfer, handle, interface.out_endpoint, slot.data.data(), static_cast<int>(length),
        [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }, &slot.completed,
        timeout_ms);
    const int result = libusb_submit_transfer(slot.transfer);
    if (result != LIBUSB_SUCCESS) {
      SetLastError(SystemErrorFromLibusb(result));
      return false;
    }
    *queued = &slot;
    return true;
  }
};

void Trace(const std::string& text) {
  platform::Env* env = State().env;
  env->OutputDebugString(std::to_string(env->ProcessId()) + ":" + text);
}

std::string DescribeDevice(libusb_device* device, uint16_t vid, uint16_t pid) {
  char text[96];
  std::snprintf(text, sizeof text, "USB device %04x:%04x on bus %03u address %03u",
                vid, pid, libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return text;
}

// A path as the trace shows it: a path may carry a terminal's bytes.
std::string Traceable(std::string text) {
  if (text.empty()) return "?";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// A serial number as the trace shows it: as it would stand in a path, so
// that no byte of it is lost or taken for something else.
std::string TraceableSerial(const std::string& serial) {
  return serial.empty() ? "(none)" : "'" + EscapeInstance(serial) + "'";
}

UsbLocation LocationOf(libusb_device* device) {
  UsbLocation location;
  location.bus = libusb_get_bus_number(device);
  uint8_t ports[kMaxUsbPortDepth] = {};
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  for (int i = 0; i < depth; ++i) location.ports.push_back(ports[i]);
  return location;
}

// Opens `device` and reads its serial number; null with *error set when it
// cannot be opened.
libusb_device_handle* OpenDevice(libusb_device* device, uint16_t vid,
                                 uint16_t pid, std::string* serial,
                                 uint32_t* error) {
  libusb_device_handle* handle = nullptr;
  const int result = libusb_open(device, &handle);
  if (result != LIBUSB_SUCCESS) {
    *error = SystemErrorFromLibusb(result);
    if (result == LIBUSB_ERROR_ACCESS) {
      Trace("permission denied opening " + DescribeDevice(device, vid, pid) +
            ": this user may not use it; install the udev rule "
            "51-hollowstave-fastboot.rules from the udev folder (see 'USB permissions' in docs/fastboot.md) "
            "and plug the terminal in again");
    } else {
      Trace("cannot open " + DescribeDevice(device, vid, pid) + ": " + libusb_error_name(result));
    }
    return nullptr;
  }
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  if (descriptor.iSerialNumber != 0) {
    const int read = ReadUsbSerial(handle, descriptor.iSerialNumber, serial);
    if (read < 0) {
      Trace("cannot read the serial number of " + DescribeDevice(device, vid, pid) + ": " +
            libusb_error_name(read));
    }
  }
  return handle;
}

}  // namespace

int ReadUsbSerial(libusb_device_handle* handle, uint8_t index, std::string* serial) {
  serial->clear();
  unsigned char data[256] = {};
  // The first language the device offers; en-US when it offers none.
  uint16_t language = 0x0409;
  const int languages = libusb_get_string_descriptor(handle, 0, 0, data, sizeof data);
  if (languages >= 4 && data[1] == LIBUSB_DT_STRING) language = data[2] | (data[3] << 8);
  const int read = libusb_get_string_descriptor(handle, index, language, data, sizeof data);
  if (read < 0) return read;
  if (read < 2 || data[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
  const int length = std::min<int>(read, data[0]);
  *serial = Utf8FromUtf16Le(data + 2, length > 2 ? static_cast<size_t>(length - 2) : 0);
  return static_cast<int>(serial->size());
}

uint32_t SystemErrorFromLibusb(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_SUCCESS:
      return ERROR_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT:
      return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
      return ERROR_INVALID_HANDLE;
    case LIBUSB_ERROR_ACCESS:
      return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
      return ERROR_BUSY;
    case LIBUSB_ERROR_NO_MEM:
      return ERROR_OUTOFMEMORY;
    case LIBUSB_ERROR_OVERFLOW:
      return ERROR_MORE_DATA;
    case LIBUSB_ERROR_INVALID_PARAM:
      return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_INTERRUPTED:
      return ERROR_OPERATION_ABORTED;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    default:  // I/O error, stall (pipe), anything else
      return ERROR_GEN_FAILURE;
  }
}

std::optional<FastbootInterface> FindFastbootInterface(
    const libusb_config_descriptor& config, int wanted_number) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& interface = config.interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (alt.bInterfaceClass != kFastbootClass ||
          alt.bInterfaceSubClass != kFastbootSubclass ||
          alt.bInterfaceProtocol != kFastbootProtocol) {
        continue;
      }
      if (wanted_number >= 0 && alt.bInterfaceNumber != wanted_number) continue;
      FastbootInterface found;
      found.number = alt.bInterfaceNumber;
      found.alt_setting = alt.bAlternateSetting;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) !=
            LIBUSB_TRANSFER_TYPE_BULK) {
          continue;
        }
        const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) ==
                        LIBUSB_ENDPOINT_IN;
        unsigned char& slot = in ? found.in_endpoint : found.out_endpoint;
        if (slot == 0) slot = endpoint.bEndpointAddress;
      }
      if (found.in_endpoint != 0 && found.out_endpoint != 0) return found;
    }
  }
  return std::nullopt;
}

bool DeviceMatchesPath(uint16_t vid, uint16_t pid, std::string_view serial,
                       const UsbInterfacePath& path) {
  if (vid != path.vid || pid != path.pid) return false;
  return path.interface_number >= 0 || SerialMatches(serial, path.Serial());
}

struct LibusbDriver::Impl {
  std::mutex mutex;  // opening devices
  libusb_context* context = nullptr;
  int init_result = 1;  // not yet tried
  HandleTable<Device> handles;

  ~Impl() {
    handles.Clear();
    if (context != nullptr) libusb_exit(context);
  }

  // libusb starts on first use, so that a process that only meets loopback
  // devices never touches the USB subsystem.
  libusb_context* Context() {
    if (init_result == 1) init_result = libusb_init(&context);
    return init_result == LIBUSB_SUCCESS ? context : nullptr;
  }

  // Finds, opens and claims the device of `path`; null with the last error
  // set when there is none or it cannot be used.
  std::shared_ptr<Device> Open(const UsbInterfacePath& path,
                               const std::string& name) {
    libusb_context* ctx = Context();
    if (ctx == nullptr) {
      SetLastError(SystemErrorFromLibusb(init_result));
      return nullptr;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
      SetLastError(SystemErrorFromLibusb(static_cast<int>(count)));
      return nullptr;
    }
    uint32_t error = ERROR_FILE_NOT_FOUND;
    std::string others;  // serials of devices with the ids that were not it
    std::string at_place;  // what stands at the path's place, when it is not the terminal
    std::shared_ptr<Device> opened;
    for (ssize_t i = 0; i < count && opened == nullptr; ++i) {
      // A path with a place names the device there and no other: two
      // terminals may carry one serial number.
      if (path.location && LocationOf(list[i]) != *path.location) continue;
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
      if (descriptor.idVendor != path.vid || descriptor.idProduct != path.pid) {
        if (path.location) {
          char ids[64];
          std::snprintf(ids, sizeof ids, "a device %04x:%04x", descriptor.idVendor,
                        descriptor.idProduct);
          at_place = ids;
        }
        continue;
      }
      std::string serial;
      libusb_device_handle* handle = OpenDevice(
          list[i], descriptor.idVendor, descriptor.idProduct, &serial, &error);
      if (handle == nullptr) continue;
      libusb_config_descriptor* config = nullptr;
      std::optional<FastbootInterface> interface;
      if (DeviceMatchesPath(descriptor.idVendor, descriptor.idProduct, serial, path)) {
        const int read = libusb_get_active_config_descriptor(list[i], &config);
        if (read == LIBUSB_SUCCESS) {
          interface = FindFastbootInterface(*config, path.interface_number);
          libusb_free_config_descriptor(config);
        } else {
          Trace("cannot read the configuration of " +
                DescribeDevice(list[i], descriptor.idVendor, descriptor.idProduct) + ": " +
                libusb_error_name(read));
        }
      } else {
        others += (others.empty() ? "" : ", ") + TraceableSerial(serial);
        if (path.location) at_place = "the terminal with serial " + TraceableSerial(serial);
      }
      if (!interface) {
        libusb_close(handle);
        continue;
      }
      libusb_set_auto_detach_kernel_driver(handle, 1);
      int result = libusb_claim_interface(handle, interface->number);
      if (result == LIBUSB_SUCCESS && interface->alt_setting != 0) {
        result = libusb_set_interface_alt_setting(handle, interface->number,
                                                  interface->alt_setting);
        if (result != LIBUSB_SUCCESS) libusb_release_interface(handle, interface->number);
      }
      if (result != LIBUSB_SUCCESS) {
        Trace("cannot claim the fastboot interface of " +
              DescribeDevice(list[i], descriptor.idVendor, descriptor.idProduct) + ": " +
              libusb_error_name(result));
        error = SystemErrorFromLibusb(result);
        libusb_close(handle);
        continue;
      }
      opened = std::make_shared<Device>();
      opened->context = ctx;
      opened->handle = handle;
      opened->interface = *interface;
      opened->name = name;
      opened->serial = serial;
      opened->location = "usb-" + UsbLocationText(LocationOf(list[i]));
    }
    libusb_free_device_list(list, 1);
    if (opened == nullptr) {
      // Which terminals were there tells a wrong serial from a missing one.
      std::string why;
      if (path.location) {
        why = " at " + UsbLocationText(*path.location) + ": " +
              (at_place.empty() ? std::string("no device there") : "there is " + at_place);
      } else if (!others.empty()) {
        why = " (others with its ids: serials " + others + ")";
      }
      Trace("cannot open " + Traceable(name) + " among " + std::to_string(count) +
            " USB devices" + why);
      SetLastError(error);
    }
    return opened;
  }
};

LibusbDriver::LibusbDriver() : impl_(std::make_unique<Impl>()) {}
LibusbDriver::~LibusbDriver() = default;

AdbHandle LibusbDriver::AdbCreateInterfaceByName(const wchar_t* path) {
  const std::string name = NarrowPath(path);
  const std::optional<UsbInterfacePath> parsed = ParseUsbInterfacePath(name);
  if (!parsed) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    device = impl_->Open(*parsed, name);
  }
  if (device == nullptr) return nullptr;
  return impl_->handles.Add(HandleKind::kInterface, std::move(device));
}

AdbHandle LibusbDriver::AdbOpenDefaultBulkReadEndpoint(AdbHandle interface_handle,
                                                       int, int) {
  std::shared_ptr<Device> device = impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (device == nullptr) return nullptr;
  return impl_->handles.Add(HandleKind::kReadEndpoint, std::move(device));
}

AdbHandle LibusbDriver::AdbOpenDefaultBulkWriteEndpoint(AdbHandle interface_handle,
                                                        int, int) {
  std::shared_ptr<Device> device = impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (device == nullptr) return nullptr;
  return impl_->handles.Add(HandleKind::kWriteEndpoint, std::move(device));
}

bool LibusbDriver::AdbGetInterfaceName(AdbHandle interface_handle, void* buffer,
                                       unsigned long* chars, bool ansi) {
  std::shared_ptr<Device> device = impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (device == nullptr || chars == nullptr) return false;
  return CopyInterfaceName(device->name, buffer, chars, ansi);
}

bool LibusbDriver::DescribeInterface(AdbHandle interface_handle, OpenedDevice* opened) {
  std::shared_ptr<Device> device = impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (device == nullptr || opened == nullptr) return false;
  opened->serial = device->serial;
  opened->location = device->location;
  return true;
}

bool LibusbDriver::AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                                        uint32_t length, uint32_t* written,
                                        uint32_t timeout_ms) {
  *written = 0;
  const std::shared_ptr<Device> device = impl_->handles.Find(endpoint, HandleKind::kWriteEndpoint);
  if (device == nullptr) return false;
  std::lock_guard<std::mutex> lock(device->io_mutex);
  if (length >= kWriteBehindMin) {
    // Queued before the previous write is waited for: two on the link.
    QueuedWrite* queued = nullptr;
    const bool submitted = device->Queue(data, length, timeout_ms, &queued);
    const uint32_t submit_error = submitted ? ERROR_SUCCESS : GetLastError();
    if (const uint32_t error = device->FinishPending()) {
      if (queued != nullptr) {  // the device is out of step: nothing after the failure
        libusb_cancel_transfer(queued->transfer);
        device->Wait(*queued);
      }
      SetLastError(error);
      return false;
    }
    if (!submitted) {
      SetLastError(submit_error);
      return false;
    }
    device->pending = queued;
    *written = length;
    return true;
  }
  if (const uint32_t error = device->FinishPending()) {
    SetLastError(error);
    return false;
  }
  int transferred = 0;
  const int result = libusb_bulk_transfer(
      device->handle, device->interface.out_endpoint,
      static_cast<unsigned char*>(const_cast<void*>(data)),
      static_cast<int>(length), &transferred, timeout_ms);
  *written = static_cast<uint32_t>(transferred);
  if (result != LIBUSB_SUCCESS) {
    SetLastError(SystemErrorFromLibusb(result));
    return false;
  }
  return true;
}

bool LibusbDriver::AdbReadEndpointSync(AdbHandle endpoint, void* buffer,
                                       uint32_t length, uint32_t* read,
                                       uint32_t timeout_ms) {
  *read = 0;
  const std::shared_ptr<Device> device = impl_->handles.Find(endpoint, HandleKind::kReadEndpoint);
  if (device == nullptr) return false;
  std::lock_guard<std::mutex> lock(device->io_mutex);
  if (uint32_t error = device->FinishPending()) {
    // The data before this read did not all go out. A write that timed out
    // must not pass for a quiet device, which the caller would wait for.
    SetLastError(error == ERROR_SEM_TIMEOUT ? ERROR_GEN_FAILURE : error);
    return false;
  }
  int transferred = 0;
  const int result = libusb_bulk_transfer(
      device->handle, device->interface.in_endpoint,
      static_cast<unsigned char*>(buffer), static_cast<int>(length),
      &transferred, timeout_ms);
  if (result != LIBUSB_SUCCESS) {
    SetLastError(SystemErrorFromLibusb(result));
    return false;
  }
  *read = static_cast<uint32_t>(transferred);
  return true;
}

bool LibusbDriver::AdbCloseHandle(AdbHandle handle) {
  const auto entry = impl_->handles.Remove(handle);
  if (!entry) return false;
  // The device is released when its last user lets go: a transfer that is
  // still running on another thread ends first.
  if (entry->kind == HandleKind::kInterface) entry->connection->closed = true;
  return true;
}

}  // namespace fastboot
