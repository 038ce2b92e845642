// The usbfs side of the simulated terminal. umockdev calls the request
// handler on a thread of its own; the Device runs on the terminal's thread
// and meets the handler only in Link's queues, under one mutex. A transfer
// is completed into the reap queue of the client (the open file) that
// submitted it and that client collects it with REAPURB, as the kernel does
// it: several processes open the node at once (a station reading the
// serial number while a worker looks for its terminal).
#include "tools/devsim/usb_front.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/devsim/simulator.h"

namespace devsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x01;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kDescriptorString = 0x03;
constexpr uint8_t kDeviceToHostStandard = 0x80;
constexpr size_t kSetupSize = 8;
constexpr const char* kManufacturer = "Hollowstave";
constexpr const char* kProduct = "Fastboot terminal";

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Device descriptor then configuration descriptor, as the kernel shows
// them in sysfs: bulk endpoints of 512 bytes, string indexes 1 to 3.
std::string DescriptorsHex(const DeviceOptions& device, const UsbFrontOptions& usb) {
  std::string hex = Format("12010002000000%02x%02x%02x%02x%02x0001010203" "01", 0x40,
                           device.vendor_id & 0xff, device.vendor_id >> 8,
                           device.product_id & 0xff, device.product_id >> 8);
  const char* fastboot_endpoints = "0705810200020007050102000200";
  if (usb.composite) {
    hex += "0902290002010080fa";
    hex += "090400000" "0ffffff00";  // a vendor interface without endpoints
    hex += "0904010002ff420300";
  } else {
    hex += "0902200001010080fa";
    hex += "0904000002ff420300";
  }
  return hex + fastboot_endpoints;
}

std::string SysPath(const UsbFrontOptions& usb) {
  return Format("/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", usb.bus, usb.bus,
                usb.port != 0 ? usb.port : usb.address);
}

// A serial number as UTF-16 units: UTF-8 decoded, and a byte that is not
// part of valid UTF-8 taken as the Latin-1 character of its value (a string
// descriptor cannot carry invalid UTF-8; the host reads U+00XX).
std::vector<uint16_t> Utf16Units(const std::string& text) {
  std::vector<uint16_t> units;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t code = b[i];
    size_t length = 1;
    if (code >= 0xC2 && code <= 0xF4) {
      const size_t need = code >= 0xF0 ? 4 : code >= 0xE0 ? 3 : 2;
      uint32_t value = code & (0x3F >> (need - 1));
      size_t k = 1;
      for (; k < need && i + k < n && (b[i + k] & 0xC0) == 0x80; ++k) {
        value = (value << 6) | (b[i + k] & 0x3F);
      }
      const uint32_t smallest = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
      if (k == need && value >= smallest && value <= 0x10FFFF &&
          !(value >= 0xD800 && value < 0xE000)) {
        code = value;
        length = need;
      }
    }
    if (code >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
    i += length;
  }
  return units;
}

// A string descriptor holds at most this many UTF-16 units (its length is
// one byte, two of which are its header).
constexpr size_t kMaxStringUnits = 126;
constexpr int kSerialIndex = 3;

// USB string descriptor `index`: 0 the language list, then manufacturer,
// product and serial number in UTF-16LE.
std::vector<uint8_t> StringDescriptor(int index, const std::string& serial) {
  std::vector<uint8_t> d = {0, kDescriptorString};
  if (index == 0) {
    d.insert(d.end(), {0x09, 0x04});  // en-US
  } else {
    std::vector<uint16_t> units =
        Utf16Units(index == 1 ? kManufacturer : index == 2 ? kProduct : serial);
    if (units.size() > kMaxStringUnits) units.resize(kMaxStringUnits);
    for (uint16_t unit : units) {
      d.insert(d.end(), {static_cast<uint8_t>(unit & 0xff), static_cast<uint8_t>(unit >> 8)});
    }
  }
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += Format("%02x", c);
  return hex;
}

usbdevfs_urb* Urb(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

int AnswerCapabilities(UMockdevIoctlData* arg, uint32_t caps) {
  UMockdevIoctlData* word = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
  if (word == nullptr) return EFAULT;
  std::memcpy(word->data, &caps, sizeof caps);
  g_object_unref(word);
  return 0;
}

void AnswerReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, UMockdevIoctlData* urb) {
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  umockdev_ioctl_data_set_ptr(slot, 0, urb);
  // umockdev copies the URB back into the host's memory when the request
  // completes, so it must live until then.
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  g_object_unref(urb);
}

bool UmockdevFailed(GError* failure, std::string* error) {
  *error = failure != nullptr ? failure->message : "umockdev refused";
  if (failure != nullptr) g_error_free(failure);
  return false;
}

UMockdevTestbed* SharedTestbed() {
  static UMockdevTestbed* testbed = [] {
    UMockdevTestbed* made = umockdev_testbed_new();
    // Only meaningful once a testbed exists, and answered once per process.
    if (!umockdev_in_mock_environment()) {
      g_object_unref(made);
      return static_cast<UMockdevTestbed*>(nullptr);
    }
    return made;
  }();
  return testbed;
}

class UsbTerminal::Link : public Wire {
 public:
  Link(const DeviceOptions& device, const UsbFrontOptions& usb)
      : device_(device),
        usb_(usb),
        node_(Format("/dev/bus/usb/%03d/%03d", usb.bus, usb.address)),
        hold_until_discarded_(static_cast<uint64_t>(usb.answer_after_cancelled_reads)),
        failed_serial_reads_(usb.failed_serial_reads) {}

  ~Link() override {
    Unplug();
    if (handler_ != nullptr) {
      g_signal_handlers_disconnect_by_data(handler_, this);
      umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
      g_object_unref(handler_);
    }
  }

  const std::string& Node() const { return node_; }

  bool Plug(UMockdevTestbed* testbed, std::string* error) {
    testbed_ = testbed;
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Link::OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Link::OnVanished), this);
    GError* failure = nullptr;
    // The handler first: libusb opens the node as soon as it sees the device.
    if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), handler_, &failure)) {
      return UmockdevFailed(failure, error);
    }
    const std::string sys = SysPath(usb_);
    std::string record =
        "P: " + sys + "\nN: " + node_.substr(5) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" +
        Format("E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: DEVNAME=%s\n", usb_.bus, usb_.address,
               node_.c_str()) +
        Format("E: PRODUCT=%x/%x/100\n", device_.vendor_id, device_.product_id) +
        Format("A: busnum=%d\\n\nA: devnum=%d\\n\n", usb_.bus, usb_.address) +
        "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" +
        Format("A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", device_.vendor_id,
               device_.product_id) +
        // The serial as bytes: any byte a terminal may report stands in it.
        "H: serial=" + Hex(device_.serial + "\n") + "\nH: descriptors=" +
        DescriptorsHex(device_, usb_) + "\n";
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &failure)) {
      return UmockdevFailed(failure, error);
    }
    if (usb_.owner_only) {
      char* root = umockdev_testbed_get_root_dir(testbed_);
      std::string path = std::string(root) + node_;
      g_free(root);
      if (::chmod(path.c_str(), 0) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
      }
    }
    std::lock_guard<std::mutex> lock(TestbedMutex());
    plugged_ = true;
    return true;
  }

  void Unplug() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gone_) return;
      gone_ = true;
      // What the kernel does with transfers of a device that went away.
      for (Pending& p : out_) Complete(p, -ESHUTDOWN, p.taken);
      for (Pending& p : in_) Complete(p, -ESHUTDOWN, 0);
      if (transferring_.data != nullptr) Complete(transferring_, -ESHUTDOWN, 0);
      out_.clear();
      in_.clear();
      transferring_ = {};
      changed_.notify_all();
    }
    Detach();
  }

  void Detach() {
    std::lock_guard<std::mutex> lock(TestbedMutex());
    if (!plugged_) return;
    plugged_ = false;
    const std::string sys = "/sys" + SysPath(usb_);
    umockdev_testbed_uevent(testbed_, sys.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sys.c_str());
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

  bool Gone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
  }

  // Waits for the host to claim the interface. False once the terminal
  // stops or leaves the bus.
  bool WaitForClaim() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return claimed_ || stopping_ || gone_; });
    session_ = claims_;
    return !stopping_ && !gone_;
  }

  UsbCounters Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
  }
  std::vector<LinkRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // --- Wire, on the terminal's thread ---------------------------------
  IoResult Handshake(int) override { return IoResult::kOk; }

  IoResult ReadHeader(uint64_t* length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !out_.empty() || Ended(); });
    if (Ended()) return EndResult();
    *length = Urb(out_.front().data)->buffer_length - out_.front().taken;
    return IoResult::kOk;
  }

  IoResult ReadExact(void* dst, size_t n) override {
    auto* to = static_cast<uint8_t*>(dst);
    std::unique_lock<std::mutex> lock(mutex_);
    while (n > 0) {
      changed_.wait(lock, [&] { return !out_.empty() || Ended(); });
      if (Ended()) return EndResult();
      Pending& head = out_.front();
      usbdevfs_urb* urb = Urb(head.data);
      size_t take = std::min<size_t>(n, urb->buffer_length - head.taken);
      std::memcpy(to, static_cast<uint8_t*>(urb->buffer) + head.taken, take);
      head.taken += take;
      to += take;
      n -= take;
      if (head.taken == static_cast<uint32_t>(urb->buffer_length)) {
        Pending whole = head;
        out_.pop_front();
        TakeOut(lock, whole);
      }
    }
    return IoResult::kOk;
  }

  IoResult SendPacket(const std::string& payload) override {
    // A reply takes the link (or the hub's bus) as it does on loopback.
    if (model_ != nullptr && model_->Timed()) model_->DeviceTransfer(payload.size());
    std::unique_lock<std::mutex> lock(mutex_);
    // A device's packet waits in its endpoint until the host reads it.
    changed_.wait(lock, [&] {
      return (!in_.empty() && counters_.discarded >= hold_until_discarded_) || Ended();
    });
    if (Ended()) return EndResult();
    hold_until_discarded_ = 0;
    Pending in = in_.front();
    in_.pop_front();
    usbdevfs_urb* urb = Urb(in.data);
    size_t n = std::min<size_t>(payload.size(), static_cast<size_t>(urb->buffer_length));
    std::memcpy(urb->buffer, payload.data(), n);
    Complete(in, 0, static_cast<int>(n));
    return IoResult::kOk;
  }

  IoResult WaitForClose(int timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (!out_.empty()) {  // taken and dropped
        Complete(out_.front(), 0, Urb(out_.front().data)->buffer_length);
        out_.pop_front();
      }
      if (Ended()) return EndResult();
      if (timeout_ms < 0) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return IoResult::kTimeout;
      }
    }
  }

  void Close() override { Unplug(); }

  void SetLink(LinkModel* link) override { model_ = link; }

 private:
  struct Pending {
    UMockdevIoctlData* data = nullptr;
    UMockdevIoctlClient* client = nullptr;  // whose reap queue completes it
    Clock::time_point submitted;
    uint32_t taken = 0;  // bytes the device has read
  };

  static std::mutex& TestbedMutex() {
    static std::mutex mutex;
    return mutex;
  }

  bool Ended() const { return stopping_ || gone_ || !claimed_ || claims_ != session_; }
  IoResult EndResult() const { return stopping_ ? IoResult::kStopped : IoResult::kClosed; }

  // Hands a URB to its client's reap queue (the queue keeps the reference).
  void Complete(const Pending& p, int status, int actual) {
    Urb(p.data)->status = status;
    Urb(p.data)->actual_length = actual;
    done_[p.client].push_back(p.data);
  }

  // A client closed the node: its transfers die with it, as they do when a
  // process closes a usbfs file.
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Link*>(self)->Forget(client);
  }

  void Forget(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto drop = [client](auto& queue) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->client != client) {
          ++it;
          continue;
        }
        g_object_unref(it->data);
        it = queue.erase(it);
      }
    };
    drop(out_);
    drop(in_);
    if (transferring_.client == client && transferring_.data != nullptr) {
      g_object_unref(transferring_.data);
      transferring_ = {};
    }
    auto done = done_.find(client);
    if (done != done_.end()) {
      for (UMockdevIoctlData* d : done->second) g_object_unref(d);
      done_.erase(done);
    }
    changed_.notify_all();
  }

  // The device took a whole OUT transfer: the link is busy with it for its
  // modelled time, then the host learns it went out. The terminal's link
  // options (and a hub's bus shared with other terminals) time it through
  // the simulator's link model; without them, the front's own timing does.
  void TakeOut(std::unique_lock<std::mutex>& lock, const Pending& whole) {
    const uint32_t bytes = static_cast<uint32_t>(Urb(whole.data)->buffer_length);
    std::optional<Clock::time_point> carried;
    if (model_ != nullptr && model_->Timed()) {
      carried = model_->Transfer(whole.submitted, bytes);
    } else if (usb_.timing.bytes_per_second > 0) {
      auto start = std::max(link_free_, whole.submitted);
      carried = start + usb_.timing.per_transfer +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(bytes / usb_.timing.bytes_per_second));
    }
    if (carried) {
      transferring_ = whole;
      lock.unlock();
      std::this_thread::sleep_until(*carried);  // the link at work, not a wait for the host
      lock.lock();
      if (transferring_.data != whole.data) return;  // discarded or unplugged meanwhile
      transferring_ = {};
    }
    link_free_ = Clock::now();
    records_.push_back({whole.submitted, link_free_, bytes});
    Complete(whole, 0, static_cast<int>(bytes));
  }

  // --- usbfs requests, on umockdev's thread ---------------------------
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Link*>(self)->Handle(client);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int result = 0, err = 0;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                         USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        if (usb_.scatter_gather) value |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
        err = AnswerCapabilities(arg, value);
        result = err == 0 ? 0 : -1;
        break;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
        std::tie(result, err) = Claim(true);
        break;
      case USBDEVFS_RELEASEINTERFACE:
        std::tie(result, err) = Claim(false);
        break;
      case USBDEVFS_IOCTL:  // reattaching a kernel driver after release
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
      case USBDEVFS_RESET:
        if (Gone()) std::tie(result, err) = std::pair(-1, ENODEV);
        break;
      case USBDEVFS_GETDRIVER:
        std::tie(result, err) = std::pair(-1, ENODATA);
        break;
      case USBDEVFS_SUBMITURB:
        err = Submit(client, arg);
        result = err == 0 ? 0 : -1;
        break;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData* urb = nullptr;
        err = Reap(client, &urb);
        if (err == 0) {
          AnswerReap(client, arg, urb);
          return TRUE;
        }
        result = -1;
        break;
      }
      case USBDEVFS_DISCARDURB:
        err = Discard(client, *reinterpret_cast<gulong*>(arg->data));
        result = err == 0 ? 0 : -1;
        break;
      default: {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.unhandled_requests;
        return FALSE;  // umockdev answers ENOTTY
      }
    }
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
  }

  std::pair<int, int> Claim(bool claim) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return {-1, ENODEV};
    claimed_ = claim;
    if (claim) ++claims_;
    changed_.notify_all();
    return {0, 0};
  }

  int Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The host handed the transfer over now; copying it across the
    // emulation's socket is not time a real host spends.
    const Clock::time_point submitted = Clock::now();
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (data == nullptr) return EFAULT;
    usbdevfs_urb* urb = Urb(data);
    // The buffer is copied in now (and out again when reaped).
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
    if (buffer == nullptr && urb->buffer_length > 0) {
      g_object_unref(data);
      return EFAULT;
    }
    if (buffer != nullptr) g_object_unref(buffer);  // the URB keeps it
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
      g_object_unref(data);
      return ENODEV;
    }
    counters_.largest_urb =
        std::max(counters_.largest_urb, static_cast<uint32_t>(urb->buffer_length));
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      ++counters_.control_urbs;
      ControlTransfer({data, client, submitted, 0});
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kOutEndpoint) {
      ++counters_.out_urbs;
      out_.push_back({data, client, submitted, 0});
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kInEndpoint) {
      ++counters_.in_urbs;
      in_.push_back({data, client, submitted, 0});
    } else {
      g_object_unref(data);
      return EINVAL;
    }
    changed_.notify_all();
    return 0;
  }

  // Answers GET_DESCRIPTOR(STRING); every other request stalls.
  void ControlTransfer(const Pending& control) {
    usbdevfs_urb* urb = Urb(control.data);
    auto* setup = static_cast<uint8_t*>(urb->buffer);
    const int value = setup[2] | setup[3] << 8;
    const int length = setup[6] | setup[7] << 8;
    if (setup[0] != kDeviceToHostStandard || setup[1] != kRequestGetDescriptor ||
        value >> 8 != kDescriptorString || (value & 0xff) > kSerialIndex ||
        ((value & 0xff) == kSerialIndex && failed_serial_reads_-- > 0)) {
      Complete(control, -EPIPE, 0);
      return;
    }
    std::vector<uint8_t> d = StringDescriptor(value & 0xff, device_.serial);
    size_t n = std::min<size_t>({d.size(), static_cast<size_t>(length),
                                 static_cast<size_t>(urb->buffer_length) - kSetupSize});
    std::memcpy(setup + kSetupSize, d.data(), n);
    Complete(control, 0, static_cast<int>(n));
  }

  // The client's next completed URB (its reference handed over), or an errno.
  int Reap(UMockdevIoctlClient* client, UMockdevIoctlData** urb) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto done = done_.find(client);
    if (done == done_.end() || done->second.empty()) return gone_ ? ENODEV : EAGAIN;
    *urb = done->second.front();
    done->second.pop_front();
    return 0;
  }

  int Discard(UMockdevIoctlClient* client, gulong address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The address is one in the client's memory: another client may use it.
    auto owned = [&](const Pending& p) {
      return p.data != nullptr && p.client == client && p.data->client_addr == address;
    };
    for (auto it = in_.begin(); it != in_.end(); ++it) {
      if (!owned(*it)) continue;
      Complete(*it, -ENOENT, 0);
      in_.erase(it);
      ++counters_.discarded;
      changed_.notify_all();
      return 0;
    }
    for (auto it = out_.begin(); it != out_.end(); ++it) {
      if (!owned(*it)) continue;
      Complete(*it, -ENOENT, static_cast<int>(it->taken));
      out_.erase(it);
      ++counters_.discarded;
      return 0;
    }
    if (owned(transferring_)) {
      Complete(transferring_, -ENOENT, 0);
      transferring_ = {};
      ++counters_.discarded;
      return 0;
    }
    return EINVAL;  // already completed
  }

  const DeviceOptions& device_;
  const UsbFrontOptions usb_;
  const std::string node_;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  bool plugged_ = false;  // in sysfs; under TestbedMutex

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> out_;
  std::deque<Pending> in_;
  std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> done_;
  Pending transferring_;
  bool claimed_ = false, gone_ = false, stopping_ = false;
  uint64_t claims_ = 0, session_ = 0;
  uint64_t hold_until_discarded_;
  int failed_serial_reads_;
  Clock::time_point link_free_{};
  LinkModel* model_ = nullptr;  // the Device's, on the terminal's thread only
  UsbCounters counters_;
  std::vector<LinkRecord> records_;
};

UsbTerminal::UsbTerminal(DeviceOptions device, UsbFrontOptions usb)
    : options_(std::move(device)), usb_(usb), device_(options_),
      link_(std::make_unique<Link>(options_, usb_)) {}

UsbTerminal::~UsbTerminal() { Stop(); }

bool UsbTerminal::Start(UMockdevTestbed* testbed, std::string* error) {
  if (testbed == nullptr) {
    *error = "not running under umockdev's preload (umockdev-wrapper)";
    return false;
  }
  if (!ValidateOptions(options_, error)) return false;
  if (Utf16Units(options_.serial).size() > kMaxStringUnits) {
    *error = "serial longer than a USB string descriptor holds (" +
             std::to_string(kMaxStringUnits) + " UTF-16 units)";
    return false;
  }
  if (!device_.Init(error) || !link_->Plug(testbed, error)) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UsbTerminal::Run() {
  // One host session per claim of the interface.
  while (link_->WaitForClaim()) device_.Serve(*link_);
}

void UsbTerminal::Unplug() { link_->Unplug(); }
void UsbTerminal::Detach() { link_->Detach(); }

void UsbTerminal::Stop() {
  link_->Stop();
  if (thread_.joinable()) thread_.join();
  link_->Unplug();
}

bool UsbTerminal::Gone() const { return link_->Gone(); }

std::string UsbTerminal::InterfacePath() const {
  if (!usb_.composite) {
    return devsim::InterfacePath(options_.vendor_id, options_.product_id, options_.serial);
  }
  // A composite device's path names the interface and a Windows instance
  // id as Windows writes it ('&' and all), not the serial number.
  return Format("\\\\?\\usb#vid_%04x&pid_%04x&mi_01#6&2b4f0c1&0&0001#"
                "{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                options_.vendor_id, options_.product_id);
}

std::string UsbTerminal::DeviceNode() const { return link_->Node(); }
UsbCounters UsbTerminal::Counters() const { return link_->Counters(); }
std::vector<LinkRecord> UsbTerminal::LinkRecords() const { return link_->Records(); }

}  // namespace devsim

namespace {

// Whether `fd`, about to reach `addr`, is umockdev sending a uevent: a
// datagram Unix socket (umockdev asks for a raw one, which the kernel makes
// a datagram one) aimed at a listener's "event<N>" socket.
bool IsUeventDelivery(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr == nullptr || addr->sa_family != AF_UNIX || len <= sizeof(sa_family_t)) return false;
  int type = 0;
  socklen_t type_len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) return false;
  const auto* un = reinterpret_cast<const struct sockaddr_un*>(addr);
  const size_t path_len = strnlen(un->sun_path, len - sizeof(sa_family_t));
  const std::string path(un->sun_path, path_len);
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.size() > 5 && name.compare(0, 5, "event") == 0 &&
         std::isdigit(static_cast<unsigned char>(name[5])) != 0;
}

}  // namespace

// umockdev delivers a uevent by connecting to each listener's socket that a
// glob of the testbed found. A listener that closes its monitor in between
// (a worker ending while a terminal is plugged or pulled) removes its
// socket, and umockdev aborts the whole process on that ENOENT, although it
// ignores the ECONNREFUSED of a listener that closed a moment later. The
// process that owns the testbed takes the vanished listener for the closed
// one it is. Every other connect is passed on unchanged.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  const int result = next(fd, addr, len);
  if (result < 0 && errno == ENOENT && IsUeventDelivery(fd, addr, len)) errno = ECONNREFUSED;
  return result;
}
