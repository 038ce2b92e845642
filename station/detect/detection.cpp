#include "station/detect/detection.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "fastboot/libusb_driver.h"
#include "fastboot/usb_path.h"
#include "platform/runtime_dir.h"
#include "station/detect/hub_power.h"

namespace station {

std::string InterfacePathFor(uint16_t vid, uint16_t pid, const std::string& serial,
                             const std::optional<fastboot::UsbLocation>& location) {
  return fastboot::UsbInterfacePathFor(vid, pid, serial, location);
}

SimulatedDetector::~SimulatedDetector() {
  if (fd_ >= 0) ::close(fd_);
}

bool SimulatedDetector::Start(const std::string& dir, std::vector<DeviceEvent>* initial,
                              std::string* error) {
  dir_ = dir;
  if (!platform::PrepareRuntimeFolder(dir, error)) return false;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                                           IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    *error = dir + ": cannot watch: " + std::strerror(errno);
    return false;
  }
  *initial = Rescan();
  return true;
}

std::string SimulatedHubOf(const std::string& dir, const std::string& name) {
  constexpr size_t kHashDigits = 16;
  const std::string file = fastboot::DeviceHubFileName(name);
  if (file.empty()) return "";
  // Never followed or waited on: whatever else sits under the name is no hub.
  const int fd =
      ::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  char text[kHashDigits + 2] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string_view hash(text, n > 0 ? static_cast<size_t>(n) : 0);
  if (hash.ends_with('\n')) hash.remove_suffix(1);
  if (hash.size() != kHashDigits ||
      hash.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return "";
  }
  return "sim-hub-" + std::string(hash);
}

DeviceEvent SimulatedDetector::Event(bool arrived, const std::string& name) const {
  const fastboot::SocketDevice d = fastboot::ParseDeviceSocketName(name).value_or(
      fastboot::SocketDevice{});
  return {arrived, "sim-" + d.serial, InterfacePathFor(d.vid, d.pid, d.serial), d.serial,
          arrived ? SimulatedHubOf(dir_, name) : ""};
}

// Compares the folder with what is known: used at start and whenever the
// kernel's queue overflowed and single events were lost.
std::vector<DeviceEvent> SimulatedDetector::Rescan() {
  std::set<std::string> now;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      const std::string name = e->d_name;
      if (fastboot::ParseDeviceSocketName(name) &&
          ::lstat((dir_ + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        now.insert(name);
      }
    }
    ::closedir(d);
  }
  std::vector<DeviceEvent> out;
  for (const std::string& name : present_) {
    if (!now.count(name)) out.push_back(Event(false, name));
  }
  for (const std::string& name : now) {
    if (!present_.count(name)) out.push_back(Event(true, name));
  }
  present_ = std::move(now);
  return out;
}

std::vector<DeviceEvent> SimulatedDetector::Read() {
  std::vector<DeviceEvent> out;
  alignas(inotify_event) char buf[16384];
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      if (e->len == 0) continue;
      const std::string name = e->name;
      if (!fastboot::ParseDeviceSocketName(name)) continue;
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
        struct stat st {};
        if (::lstat((dir_ + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (present_.insert(name).second) out.push_back(Event(true, name));
      } else if (present_.erase(name)) {
        out.push_back(Event(false, name));
      }
    }
  }
  if (overflow) {
    for (DeviceEvent& e : Rescan()) out.push_back(std::move(e));
  }
  return out;
}

// --- USB --------------------------------------------------------------------

struct UsbDetector::State {
  std::vector<std::pair<uint16_t, uint16_t>> vidpid;
  Sink sink;
  libusb_context* context = nullptr;
  libusb_hotplug_callback_handle handle = 0;
  bool registered = false;
  std::atomic<bool> stop{false};
  std::thread thread;
  // Filled by the callback, drained by the thread after each event pass:
  // a device is opened (for its serial) outside the callback.
  std::vector<std::pair<libusb_device*, bool>> pending;
  std::map<libusb_device*, DeviceEvent> known;  // arrived devices
  // Wanted devices whose serial could not be read yet (not ready to answer,
  // a request lost, the node not yet open to the station): tried again, less
  // often each time, until read or gone. One failed read never loses a
  // terminal.
  struct Unread {
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds gap{0};
  };
  std::map<libusb_device*, Unread> unread;

  bool Wanted(libusb_device* device, libusb_device_descriptor* desc) const;
  void Handle(libusb_device* device, bool arrived);
  void Left(libusb_device* device);
  void Take(libusb_device* device, const libusb_device_descriptor& desc);
  void Postpone(libusb_device* device);
  void RetryUnread();
};

namespace {

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                          void* user) {
  auto* state = static_cast<UsbDetector::State*>(user);
  state->pending.emplace_back(libusb_ref_device(device),
                              event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;
}

}  // namespace

bool UsbDetector::State::Wanted(libusb_device* device, libusb_device_descriptor* desc) const {
  if (libusb_get_device_descriptor(device, desc) != 0) return false;
  if (!vidpid.empty()) {
    bool listed = false;
    for (const auto& [v, p] : vidpid) listed = listed || (v == desc->idVendor && p == desc->idProduct);
    if (!listed) return false;
  }
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0) {
    return false;
  }
  // The interface the worker would open, or the terminal is none of ours.
  const bool fastboot = fastboot::FindFastbootInterface(*config, -1).has_value();
  libusb_free_config_descriptor(config);
  return fastboot;
}

void UsbDetector::State::Handle(libusb_device* device, bool arrived) {
  if (!arrived) {
    Left(device);
    return;
  }
  libusb_device_descriptor desc{};
  if (known.count(device) || unread.count(device) || !Wanted(device, &desc)) return;
  Take(device, desc);
}

void UsbDetector::State::Left(libusb_device* device) {
  if (auto waiting = unread.find(device); waiting != unread.end()) {
    unread.erase(waiting);
    libusb_unref_device(device);  // the reference kept for the next try
  }
  auto it = known.find(device);
  if (it == known.end()) return;
  DeviceEvent e = it->second;
  e.arrived = false;
  sink(std::move(e));
  known.erase(it);
  libusb_unref_device(device);  // the reference kept since arrival
}

void UsbDetector::State::Postpone(libusb_device* device) {
  constexpr std::chrono::milliseconds kFirstGap{200}, kLongestGap{5000};
  auto [it, added] = unread.try_emplace(device);
  if (added) libusb_ref_device(device);
  it->second.gap = added ? kFirstGap : std::min(it->second.gap * 2, kLongestGap);
  it->second.next = std::chrono::steady_clock::now() + it->second.gap;
}

void UsbDetector::State::RetryUnread() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<libusb_device*> due;
  for (const auto& [device, waiting] : unread) {
    if (waiting.next <= now) due.push_back(device);
  }
  for (libusb_device* device : due) {
    libusb_ref_device(device);  // Take may drop unread's reference
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) == 0) Take(device, desc);
    libusb_unref_device(device);
  }
}

// Reports a wanted device by its serial and place, or keeps it for a later
// try while its serial cannot be read.
void UsbDetector::State::Take(libusb_device* device, const libusb_device_descriptor& desc) {
  if (desc.iSerialNumber == 0) return;  // no serial: the interface path cannot name it
  std::string serial;
  libusb_device_handle* h = nullptr;
  if (libusb_open(device, &h) == 0) {
    // Read as the worker reads it, so that both name the terminal alike.
    if (fastboot::ReadUsbSerial(h, desc.iSerialNumber, &serial) < 0) serial.clear();
    libusb_close(h);
  }
  if (serial.empty()) {
    Postpone(device);
    return;
  }
  if (auto waiting = unread.find(device); waiting != unread.end()) {
    unread.erase(waiting);
    libusb_unref_device(device);  // known keeps a reference of its own
  }
  fastboot::UsbLocation place;
  place.bus = libusb_get_bus_number(device);
  uint8_t ports[fastboot::kMaxUsbPortDepth];
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  if (depth <= 0) return;  // no place to name: the path could reach another terminal
  place.ports.assign(ports, ports + depth);
  // The worker opens the terminal at this place and no other: two
  // terminals may report one serial number.
  const std::string physical_id = "usb-" + fastboot::UsbLocationText(place);
  DeviceEvent e{true, physical_id, InterfacePathFor(desc.idVendor, desc.idProduct, serial, place),
                serial, UsbHubOf(physical_id)};
  known.emplace(libusb_ref_device(device), e);
  sink(std::move(e));
}

UsbDetector::UsbDetector(std::vector<std::pair<uint16_t, uint16_t>> vidpid, Sink sink)
    : state_(std::make_unique<State>()) {
  state_->vidpid = std::move(vidpid);
  state_->sink = std::move(sink);
}

UsbDetector::~UsbDetector() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->registered) libusb_hotplug_deregister_callback(state_->context, state_->handle);
  for (auto& [device, event] : state_->known) libusb_unref_device(device);
  for (auto& [device, arrived] : state_->pending) libusb_unref_device(device);
  for (auto& [device, waiting] : state_->unread) libusb_unref_device(device);
  if (state_->context) libusb_exit(state_->context);
}

bool UsbDetector::Start(std::string* error) {
  State& s = *state_;
  if (libusb_init(&s.context) != 0) {
    s.context = nullptr;
    *error = "libusb cannot start";
    return false;
  }
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    *error = "libusb has no hot-plug support here";
    return false;
  }
  if (libusb_hotplug_register_callback(
          s.context,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                            LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &s, &s.handle) != LIBUSB_SUCCESS) {
    *error = "libusb hot-plug registration failed";
    return false;
  }
  s.registered = true;
  s.thread = std::thread([&s] {
    auto drain = [&s] {
      auto pending = std::move(s.pending);
      s.pending.clear();
      for (auto& [device, arrived] : pending) {
        s.Handle(device, arrived);
        libusb_unref_device(device);
      }
    };
    drain();  // the devices enumerated at registration
    while (!s.stop) {
      timeval tick{0, 200 * 1000};
      libusb_handle_events_timeout_completed(s.context, &tick, nullptr);
      drain();
      s.RetryUnread();
    }
  });
  return true;
}

}  // namespace station
