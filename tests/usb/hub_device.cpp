/*
 * Plays a USB root hub under umockdev, so that a program using usbdevfs can read its ports and
 * switch their power. A submitted control URB runs through Handle, Submit and Control at once,
 * then waits in its client's queue until a reap ioctl fetches it. When a request changes whether a
 * port really has power, Control writes a record to a pipe, which the owner watches through fd()
 * and reads with Take. One mutex guards the port state and the queues, since ioctls and the
 * owner's calls both touch them. Plug comes first: until it succeeds there is no device to talk
 * to.
 */
#include "tests/usb/hub_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "tools/devsim/usb_front.h"

namespace hub {
namespace {

constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6;
constexpr uint8_t kHubDescriptor = 0x29;
// Feature selector, carried in wValue. It is the one port feature that has an effect here.
constexpr uint16_t kPortPower = 8;
// bmRequestType: class, to the hub (device) or to one of its ports (other).
constexpr uint8_t kHubIn = 0xA0, kPortIn = 0xA3, kPortOut = 0x23;
constexpr size_t kSetupSize = 8;
// Bits of the port status word, sent low byte first: a powered port with a terminal reads 0x0503,
// so the bytes are 03 05.
constexpr uint16_t kStatusConnection = 0x0001, kStatusEnable = 0x0002, kStatusPower = 0x0100,
                   kStatusHighSpeed = 0x0400;

std::string SysPath(int bus) {
  char text[96];
  std::snprintf(text, sizeof text, "/devices/pci0000:00/0000:00:14.0/usb%d", bus);
  return text;
}

// A view into the bytes of `data`, without a reference of its own: it lasts only as long as `data`
// does.
usbdevfs_urb* Urb(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

// Matches the exact spelling; on false `*out` keeps its old value.
bool ParseSwitching(const std::string& text, PowerSwitching* out) {
  if (text == "per-port") {
    *out = PowerSwitching::kPerPort;
  } else if (text == "ganged") {
    *out = PowerSwitching::kGanged;
  } else if (text == "none") {
    *out = PowerSwitching::kNone;
  } else {
    return false;
  }
  return true;
}

class PowerDevice::Handler {
 public:
  // Ports count from 1, so both vectors have one slot more and slot 0 belongs to no port. Slot 0
  // of `on_` is true as well, which is why loops over it must start at 1. Every port starts
  // switched on with nothing attached.
  Handler(int bus, int ports, PowerSwitching switching)
      : bus_(bus), ports_(ports), switching_(switching), on_(static_cast<size_t>(ports) + 1, true),
        connected_(static_cast<size_t>(ports) + 1, false) {
    char node[32];
    // Bus 3 gives /dev/bus/usb/003/001. Plug cuts the first five characters, "/dev/", for the
    // record's N line.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/001", bus);
    node_ = node;
    // Non-blocking at both ends: Take returns at once on an empty pipe, and Control, which writes
    // while holding the mutex, cannot hang on a full one. A failure is kept as -1 for Plug to
    // report.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  }

  ~Handler() {
    if (handler_ != nullptr) {
      // The signals carry a bare `this`, so they are cut before anything they use goes away.
      g_signal_handlers_disconnect_by_data(handler_, this);
      umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
      g_object_unref(handler_);
    }
    // URBs that were finished but never reaped still hold the reference Submit left in the queue.
    for (auto& [client, queue] : done_) {
      for (UMockdevIoctlData* d : queue) g_object_unref(d);
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  // Attaches the ioctl handler before adding the device, so that the node can answer as soon as it
  // is there to be found. After a failure `handler_` stays set and the destructor cleans it up.
  bool Plug(UMockdevTestbed* testbed, std::string* error) {
    if (pipe_[0] < 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    testbed_ = testbed;
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Handler::OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Handler::OnVanished), this);
    GError* failure = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), handler_, &failure)) {
      return devsim::UmockdevFailed(failure, error);
    }
    char attributes[512];
    // The doubled backslash leaves a literal \n inside each attribute's value, which umockdev
    // turns into the newline sysfs values end with; the plain one ends the record's line.
    std::snprintf(attributes, sizeof attributes,
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=001\nE: DEVNAME=%s\nE: PRODUCT=1d6b/2/606\n"
                  "A: busnum=%d\\n\nA: devnum=1\\n\nA: speed=480\\n\nA: maxchild=%d\\n\n"
                  "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
                  "A: idVendor=1d6b\\n\nA: idProduct=0002\\n\n",
                  bus_, node_.c_str(), bus_, ports_);
    // Device descriptor (class 9, no strings), then one configuration with
    // the hub interface and its status-change endpoint.
    const std::string record = "P: " + SysPath(bus_) + "\nN: " + node_.substr(5) + "\n" +
                               attributes +
                               "H: descriptors=1201000209000140" "6b1d02000606000000" "01"
                               "0902190001010000e0" "090400000109000000" "0705810304000c\n";
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &failure)) {
      return devsim::UmockdevFailed(failure, error);
    }
    return true;
  }

  int fd() const { return pipe_[0]; }

  // Reads one record of two bytes, the port and whether it now has power. Writes this small are
  // atomic on a pipe, so a record is never split. False when none waits.
  bool Take(PowerChange* change) {
    uint8_t bytes[2];
    if (::read(pipe_[0], bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return false;
    *change = {bytes[0], bytes[1] != 0};
    return true;
  }

  // For callers outside the lock. Control already holds the mutex, which is not recursive, and so
  // calls PoweredLocked.
  bool Powered(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PoweredLocked(port);
  }

  // Ports out of range are ignored. The flag outlives a power cut: the port reports no connection
  // while it is off and the same terminal again once power is back.
  void SetConnected(int port, bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port >= 1 && port <= ports_) connected_[static_cast<size_t>(port)] = connected;
  }

 private:
  // A ganged hub powers every port while any port asks for power; one
  // without switching powers them all, always.
  bool PoweredLocked(int port) const {
    if (port < 1 || port > ports_) return false;
    switch (switching_) {
      case PowerSwitching::kPerPort:
        return on_[static_cast<size_t>(port)];
      case PowerSwitching::kGanged:
        for (int p = 1; p <= ports_; ++p) {
          if (on_[static_cast<size_t>(p)]) return true;
        }
        return false;
      case PowerSwitching::kNone:
        return true;
    }
    return true;
  }

  std::vector<uint8_t> HubDescriptor() const {
    // One bit per port plus the unused bit 0: 7 ports fit in one byte, 8 need two.
    const size_t mask_bytes = static_cast<size_t>(ports_) / 8 + 1;
    // The low two bits give the power switching mode: 0 ganged, 1 per port, 2 none.
    const uint16_t characteristics = switching_ == PowerSwitching::kPerPort  ? 0x0001
                                     : switching_ == PowerSwitching::kGanged ? 0x0000
                                                                             : 0x0002;
    std::vector<uint8_t> d = {0, kHubDescriptor, static_cast<uint8_t>(ports_),
                              static_cast<uint8_t>(characteristics & 0xff),
                              static_cast<uint8_t>(characteristics >> 8),
                              50 /* power-on to power-good, 2 ms units */, 0};
    d.insert(d.end(), mask_bytes, 0x00);  // every device removable
    d.insert(d.end(), mask_bytes, 0xff);  // PortPwrCtrlMask, kept for USB 1.0 hosts
    // The length is known only once both masks are in: 7 fixed bytes and two masks, so 9 for a hub
    // of 4 ports.
    d[0] = static_cast<uint8_t>(d.size());
    return d;
  }

  // Answers one control transfer: its data, or a stall (false).
  bool Control(const uint8_t* setup, std::vector<uint8_t>* data) {
    const uint8_t type = setup[0], request = setup[1];
    // Setup fields are little-endian. For a descriptor request the high byte of wValue is the
    // type: bytes 00 29 give 0x2900, and the shift below yields 0x29.
    const int value = setup[2] | setup[3] << 8;
    const int index = setup[4] | setup[5] << 8;
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == kHubIn && request == kGetDescriptor && value >> 8 == kHubDescriptor) {
      *data = HubDescriptor();
      return true;
    }
    if (type == kHubIn && request == kGetStatus) {
      *data = {0, 0, 0, 0};
      return true;
    }
    // Requests to the hub itself are answered above, before wIndex is taken as a port number; from
    // here a port outside the range stalls.
    if (index < 1 || index > ports_) return false;
    const size_t port = static_cast<size_t>(index);
    if (type == kPortIn && request == kGetStatus) {
      uint16_t status = 0;
      // A port without power hides its terminal. The last two bytes of the answer are the change
      // bits, which stay zero.
      if (PoweredLocked(index)) {
        status |= kStatusPower;
        if (connected_[port]) status |= kStatusConnection | kStatusEnable | kStatusHighSpeed;
      }
      *data = {static_cast<uint8_t>(status & 0xff), static_cast<uint8_t>(status >> 8), 0, 0};
      return true;
    }
    if (type == kPortOut && (request == kSetFeature || request == kClearFeature)) {
      if (value != kPortPower) return true;  // enable, suspend, reset...: nothing to show
      // One request can change several ports, so all are compared before and after. On a ganged
      // hub of 3 ports, all on, clearing ports 1 and 2 writes nothing; clearing port 3 then cuts
      // all three and writes three records. Without switching nothing is ever written.
      std::vector<bool> before(on_.size());
      for (int p = 1; p <= ports_; ++p) before[static_cast<size_t>(p)] = PoweredLocked(p);
      on_[port] = request == kSetFeature;
      for (int p = 1; p <= ports_; ++p) {
        const bool now = PoweredLocked(p);
        if (now == before[static_cast<size_t>(p)]) continue;
        const uint8_t change[2] = {static_cast<uint8_t>(p), static_cast<uint8_t>(now)};
        if (::write(pipe_[1], change, sizeof change) != static_cast<ssize_t>(sizeof change)) {
          std::fprintf(stderr, "hs-usbhub: a power change of port %d was lost\n", p);
        }
      }
      return true;
    }
    return false;
  }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Handler*>(self)->Handle(client);
  }

  // Drops what the client never reaped. The map is keyed by pointer, so a later client at the same
  // address would otherwise be handed these URBs.
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* h = static_cast<Handler*>(self);
    std::lock_guard<std::mutex> lock(h->mutex_);
    auto done = h->done_.find(client);
    if (done == h->done_.end()) return;
    for (UMockdevIoctlData* d : done->second) g_object_unref(d);
    h->done_.erase(done);
  }

  // TRUE tells umockdev the ioctl was taken care of here. The reap cases answer by themselves and
  // return early, so that the shared completion at the end does not answer a second time.
  gboolean Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int result = 0, err = 0;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES:
        err = devsim::AnswerCapabilities(arg, USBDEVFS_CAP_REAP_AFTER_DISCONNECT);
        result = err == 0 ? 0 : -1;
        break;
      case USBDEVFS_SUBMITURB:
        err = Submit(client, arg);
        result = err == 0 ? 0 : -1;
        break;
      // Both forms behave alike: URBs come back in the order they were submitted, and an empty
      // queue gives EAGAIN even for the blocking form.
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData* urb = nullptr;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto done = done_.find(client);
          if (done != done_.end() && !done->second.empty()) {
            urb = done->second.front();
            done->second.pop_front();
          }
        }
        if (urb == nullptr) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
        } else {
          devsim::AnswerReap(client, arg, urb);
        }
        return TRUE;
      }
      case USBDEVFS_DISCARDURB:
        std::tie(result, err) = std::pair(-1, EINVAL);  // every transfer completes at once
        break;
      case USBDEVFS_GETDRIVER:
        // The usbdevfs answer for an interface with no kernel driver bound.
        std::tie(result, err) = std::pair(-1, ENODATA);
        break;
      // These succeed without recording anything, so claims are not exclusive.
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_IOCTL:
        break;
      default:
        return FALSE;  // umockdev answers ENOTTY
    }
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
  }

  // Returns 0 or an errno value for the ioctl itself. A stalled transfer still counts as
  // submitted; its error travels in the URB's status. The reference to `data` passes to the queue
  // on success, so each early return has to release it.
  int Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (data == nullptr) return EFAULT;
    usbdevfs_urb* urb = Urb(data);
    // Control and the length below read all eight setup bytes, so a shorter buffer is refused
    // first.
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL ||
        urb->buffer_length < static_cast<int>(kSetupSize)) {
      g_object_unref(data);
      return EINVAL;
    }
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        data, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
    if (buffer == nullptr) {
      g_object_unref(data);
      return EFAULT;
    }
    g_object_unref(buffer);  // the URB keeps it
    auto* setup = static_cast<uint8_t*>(urb->buffer);
    const size_t length = static_cast<size_t>(setup[6] | setup[7] << 8);
    std::vector<uint8_t> answer;
    if (Control(setup, &answer)) {
      // The answer is cut to what the host asked for and to the room behind the setup packet: a
      // 9-byte descriptor asked for with length 4 gives 4 bytes.
      const size_t n = std::min({answer.size(), length,
                                 static_cast<size_t>(urb->buffer_length) - kSetupSize});
      if (n > 0) std::memcpy(setup + kSetupSize, answer.data(), n);
      urb->status = 0;
      urb->actual_length = static_cast<int>(n);
    } else {
      // How usbdevfs reports a stall.
      urb->status = -EPIPE;
      urb->actual_length = 0;
    }
    // Queued only once status and data are filled in, so a reap never sees an unfinished URB.
    // Control has released the mutex by now.
    std::lock_guard<std::mutex> lock(mutex_);
    done_[client].push_back(data);
    return 0;
  }

  const int bus_, ports_;
  const PowerSwitching switching_;
  std::string node_;
  // Read end, then write end; -1 when not open.
  int pipe_[2] = {-1, -1};
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<bool> on_;         // asked for by the host, per port (1-based)
  std::vector<bool> connected_;  // a terminal attached, per port
  // Finished URBs per client, oldest first, each holding one reference.
  std::map<UMockdevIoctlClient*, std::deque<UMockdevIoctlData*>> done_;
};

PowerDevice::PowerDevice(int bus, int ports, PowerSwitching switching)
    : handler_(std::make_unique<Handler>(bus, ports, switching)) {}
// Defined here, where Handler is complete, as unique_ptr needs to delete it.
PowerDevice::~PowerDevice() = default;
bool PowerDevice::Plug(UMockdevTestbed* testbed, std::string* error) {
  return handler_->Plug(testbed, error);
}
int PowerDevice::fd() const { return handler_->fd(); }
bool PowerDevice::Take(PowerChange* change) { return handler_->Take(change); }
bool PowerDevice::Powered(int port) const { return handler_->Powered(port); }
void PowerDevice::SetConnected(int port, bool connected) {
  handler_->SetConnected(port, connected);
}

}  // namespace hub
