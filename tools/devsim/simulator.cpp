// Listening, registration in the device directory, and the accept loop of
// the simulated terminal.
#include "tools/devsim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fastboot/protocol_constants.h"
#include "fastboot/usb_path.h"
#include "platform/fd_io.h"
#include "platform/runtime_dir.h"
#include "tools/devsim/link_model.h"

namespace devsim {
namespace {

constexpr int kListenBacklog = 8;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string InterfacePath(uint16_t vid, uint16_t pid, const std::string& serial) {
  return fastboot::UsbInterfacePathFor(vid, pid, serial);
}

Simulator::Simulator(DeviceOptions options) : options_(std::move(options)) {}

Simulator::~Simulator() { Stop(); }

std::string Simulator::InterfacePath() const {
  return devsim::InterfacePath(options_.vendor_id, options_.product_id, options_.serial);
}

bool Simulator::Start(std::string* error) {
  if (!ValidateOptions(options_, error)) return false;
  device_ = std::make_unique<Device>(options_);
  if (!device_->Init(error)) return false;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    *error = Errno("eventfd");
    return false;
  }
  if ((options_.register_socket && !BindUnix(error)) ||
      (options_.tcp_port >= 0 && !BindTcp(error))) {
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool Simulator::BindUnix(std::string* error) {
  const std::string& dir = options_.device_dir;
  if (!platform::PrepareRuntimeFolder(dir, error)) return false;
  const std::string name =
      fastboot::DeviceSocketName(options_.vendor_id, options_.product_id, options_.serial);
  if (name.size() > NAME_MAX) {
    *error = dir + "/" + name + ": socket name longer than " + std::to_string(NAME_MAX) +
             " bytes";
    return false;
  }
  const std::string path = dir + "/" + name;

  // A socket left by a simulator that died is taken over; a live one, or
  // anything that is not a socket, is not touched.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + ": exists and is not a socket";
      return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && platform::ConnectUnixPath(probe, path) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *error = path + ": another device is registered under this name";
      return false;
    }
    ::unlink(path.c_str());
  }
  static std::atomic<unsigned> bound{0};
  const std::string hidden = dir + "/.bind-" + std::to_string(::getpid()) + "-" +
                             std::to_string(bound.fetch_add(1));
  if (!NameHub(dir, name, hidden + ".hub", error)) return false;
  // Listening under a short hidden name first and renamed into place, the
  // device appears in the folder only once it accepts connections: whoever
  // watches the folder may connect the moment the name shows up. The short
  // name fits a socket address (108 bytes) where the device's own name,
  // which may be as long as a folder takes, need not.
  sockaddr_un hidden_addr{};
  hidden_addr.sun_family = AF_UNIX;
  if (hidden.size() >= sizeof hidden_addr.sun_path) {
    *error = dir + ": device folder path too long for a socket address";
    if (!hub_path_.empty()) ::unlink(hub_path_.c_str());
    return false;
  }
  std::memcpy(hidden_addr.sun_path, hidden.c_str(), hidden.size() + 1);
  ::unlink(hidden.c_str());
  unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (unix_fd_ < 0 ||
      ::bind(unix_fd_, reinterpret_cast<sockaddr*>(&hidden_addr), sizeof hidden_addr) != 0 ||
      ::listen(unix_fd_, kListenBacklog) != 0 || ::rename(hidden.c_str(), path.c_str()) != 0) {
    *error = Errno(path);
    ::unlink(hidden.c_str());
    if (!hub_path_.empty()) ::unlink(hub_path_.c_str());
    return false;
  }
  socket_path_ = path;
  if (::lstat(path.c_str(), &st) == 0) socket_inode_ = st.st_ino;
  return true;
}

// The hub the terminal shares, named beside its socket before the socket
// shows up: whoever sees the terminal arrive finds its hub already there. A
// file an earlier simulator left under the name is replaced, or removed when
// this one is on no hub.
bool Simulator::NameHub(const std::string& dir, const std::string& socket_name,
                        const std::string& temp, std::string* error) {
  hub_path_.clear();
  const std::string file = fastboot::DeviceHubFileName(socket_name);
  if (file.empty()) return true;  // too long a name to have a neighbour: no hub shown
  const std::string path = dir + "/" + file;
  if (options_.link.hub.empty()) {
    ::unlink(path.c_str());
    return true;
  }
  // ".hub-" and the hash: the same hash names the hub's bus.
  const std::string text = HubBus::FileName(options_.link.hub).substr(5) + "\n";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool written = fd >= 0 && platform::WriteAll(fd, text.data(), text.size());
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = Errno(path);
    ::unlink(temp.c_str());
    return false;
  }
  hub_path_ = path;
  return true;
}

bool Simulator::BindTcp(std::string* error) {
  tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.tcp_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (tcp_fd_ < 0 || ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(tcp_fd_, kListenBacklog) != 0 ||
      ::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = Errno("127.0.0.1:" + std::to_string(options_.tcp_port));
    return false;
  }
  tcp_port_ = ntohs(addr.sin_port);
  return true;
}

bool Simulator::PeerAllowed(int fd, bool unix_socket) const {
  if (!unix_socket) return true;  // loopback only; TCP carries no identity
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid() || cred.uid == 0;
}

void Simulator::Run() {
  int served = 0;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {stop_fd_, POLLIN, 0};
    if (unix_fd_ >= 0) fds[n++] = {unix_fd_, POLLIN, 0};
    if (tcp_fd_ >= 0) fds[n++] = {tcp_fd_, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (nfds_t i = 1; i < n; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!PeerAllowed(fd, fds[i].fd == unix_fd_)) {
        ::close(fd);
        continue;
      }
      if (fds[i].fd == tcp_fd_) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      SocketWire wire(fd, stop_fd_);
      device_->Serve(wire);
      ++served;
      if (options_.bus && !Reenumerate(device_->TakeReboot())) {
        finished_ = true;
        return;
      }
    }
    if (options_.max_connections > 0 && served >= options_.max_connections) {
      finished_ = true;
      break;
    }
  }
}

void Simulator::Unregister() {
  if (unix_fd_ < 0) return;
  // Remove the registration only while it is still ours.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_inode_) {
    ::unlink(socket_path_.c_str());
    if (!hub_path_.empty()) ::unlink(hub_path_.c_str());
  }
  ::close(unix_fd_);
  unix_fd_ = -1;
}

bool Simulator::Reenumerate(Device::Reboot reboot) {
  if (reboot == Device::Reboot::kNone || !options_.register_socket) return true;
  Unregister();
  const int delay = reboot == Device::Reboot::kSystem ? options_.return_after_ms
                                                     : options_.bootloader_delay_ms;
  if (delay < 0) return false;
  pollfd stop{stop_fd_, POLLIN, 0};
  if (::poll(&stop, 1, delay) != 0) return false;
  std::string error;
  if (!BindUnix(&error)) {
    std::fprintf(stderr, "hs-devsim: cannot come back: %s\n", error.c_str());
    return false;
  }
  return true;
}

void Simulator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(stop_fd_, &one, sizeof one);
    (void)r;
  }
  if (thread_.joinable()) thread_.join();
  Unregister();
  if (tcp_fd_ >= 0) ::close(tcp_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  tcp_fd_ = stop_fd_ = -1;
  finished_ = true;
}

}  // namespace devsim
