// Loopback devices: fastboot over TCP protocol v1 on a TCP or Unix stream
// socket. Reads wait in poll() and writes block under a send time-out, both
// bounded by the caller's time-out, so a silent peer never blocks longer
// than asked.
#include "fastboot/loopback_driver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "fastboot/handle_table.h"
#include "fastboot/protocol_constants.h"
#include "fastboot/usb_path.h"
#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "platform/runtime_dir.h"

namespace fastboot {
namespace {

using Clock = std::chrono::steady_clock;
inline constexpr int kProtocolVersion = 1;

struct Connection {
  int fd = -1;
  std::string name;
  std::optional<std::string> serial;  // a simulated terminal's, from its socket name
  std::string pending;  // bytes of a packet begun but not yet whole
  std::atomic<bool> broken{false};  // framing lost, peer gone or closed

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  bool Dead() const { return broken; }
  // Every later call fails; a call waiting on the socket wakes up, while
  // the socket itself stays open until the last user lets go.
  void Break() {
    broken = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

Clock::time_point DeadlineIn(uint32_t timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Waits for `events` on `fd` until the deadline. 1 ready, 0 timed out,
// -1 error (errno set).
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// Sends all of the buffers before the deadline. 0, or the system error code.
// Not platform::SendAll: the caller's time-out bounds it, and it gathers.
// The socket blocks on writes, bounded by a send time-out: the kernel then
// fills the socket buffer as it drains, as fast as a plain writer would.
uint32_t SendAll(int fd, iovec* parts, int count, Clock::time_point deadline,
                 bool* sent_some) {
  *sent_some = false;
  while (count > 0) {
    const int left_ms = RemainingMs(deadline);
    if (left_ms <= 0) return ERROR_SEM_TIMEOUT;
    timeval limit{left_ms / 1000, (left_ms % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      return SystemErrorFromErrno(errno);
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return SystemErrorFromErrno(errno);
    }
    *sent_some = *sent_some || n > 0;
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return ERROR_SUCCESS;
}

// Receives exactly `length` bytes before the deadline. 0, or the error code
// (a closed peer is ERROR_INVALID_HANDLE, as a vanished device).
uint32_t ReceiveExact(int fd, void* buffer, size_t length,
                      Clock::time_point deadline) {
  auto* bytes = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::recv(fd, bytes, length, MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return ERROR_INVALID_HANDLE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemErrorFromErrno(errno);
    const int ready = WaitFor(fd, POLLIN, deadline);
    if (ready < 0) return SystemErrorFromErrno(errno);
    if (ready == 0) return ERROR_SEM_TIMEOUT;
  }
  return ERROR_SUCCESS;
}

// Exchanges "FB01" with the device. 0, or an error code; a handshake that is
// not "FB" and two digits, or names a version we cannot speak, is refused.
uint32_t Handshake(int fd) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kLoopbackConnectTimeoutMs);
  char ours[kLoopbackHandshakeSize];
  std::memcpy(ours, kLoopbackHandshake, kLoopbackHandshakeSize);
  iovec part{ours, sizeof ours};
  bool sent_some = false;
  if (const uint32_t error = SendAll(fd, &part, 1, deadline, &sent_some)) return error;
  char theirs[kLoopbackHandshakeSize];
  if (const uint32_t error = ReceiveExact(fd, theirs, sizeof theirs, deadline)) {
    return error;
  }
  const bool digits = theirs[2] >= '0' && theirs[2] <= '9' &&
                      theirs[3] >= '0' && theirs[3] <= '9';
  if (theirs[0] != 'F' || theirs[1] != 'B' || !digits) return ERROR_NOT_SUPPORTED;
  const int version = (theirs[2] - '0') * 10 + (theirs[3] - '0');
  if (std::min(version, kProtocolVersion) < 1) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

bool SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 &&
         ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// A connected socket (reads never block: they pass MSG_DONTWAIT and wait
// in poll), or -1 with *error set. A name as long as a folder takes works:
// a socket address only holds 108 bytes of path.
int ConnectUnix(const std::string& path, uint32_t* error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || platform::ConnectUnixPath(fd, path) != 0) {
    *error = SystemErrorFromErrno(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(const TcpPath& target, uint32_t* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string port = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &addresses) != 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kLoopbackConnectTimeoutMs);
  int connected = -1;
  *error = ERROR_FILE_NOT_FOUND;
  for (addrinfo* a = addresses; a != nullptr && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (!SetNonBlocking(fd, true)) {
      ::close(fd);
      continue;
    }
    int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      const int ready = WaitFor(fd, POLLOUT, deadline);
      int so_error = ready == 0 ? ETIMEDOUT : errno;
      socklen_t size = sizeof so_error;
      if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size);
      errno = so_error;
      result = so_error == 0 ? 0 : -1;
    }
    if (result == 0 && !SetNonBlocking(fd, false)) result = -1;
    if (result == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected = fd;
    } else {
      *error = SystemErrorFromErrno(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(addresses);
  return connected;
}

}  // namespace

uint32_t SystemErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case EBADF:
      return ERROR_INVALID_HANDLE;  // what a vanished device reports
    case ENOMEM:
    case ENOBUFS:
      return ERROR_OUTOFMEMORY;
    case ENAMETOOLONG:
      return ERROR_BAD_PATHNAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

struct LoopbackDriver::Impl {
  HandleTable<Connection> handles;
};

LoopbackDriver::LoopbackDriver(std::string device_folder)
    : LoopbackDriver([folder = std::move(device_folder)] { return folder; }) {}
LoopbackDriver::LoopbackDriver(FolderSource device_folder)
    : device_folder_(std::move(device_folder)), impl_(std::make_unique<Impl>()) {}
LoopbackDriver::~LoopbackDriver() = default;

std::string LoopbackDriver::RegisteredSocket(const std::string& path) const {
  const std::optional<UsbInterfacePath> parsed = ParseUsbInterfacePath(path);
  if (!parsed || parsed->location || !SerialCanNameSocket(parsed->Serial())) return "";
  const std::string dir = device_folder_();
  // A folder that others can write to could hold a device we must not
  // trust with a terminal's firmware.
  if (!platform::RuntimeFolderIsOurs(dir)) return "";
  const std::string socket_path = dir + "/" + DeviceSocketName(*parsed);
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return socket_path;
}

AdbHandle LoopbackDriver::AdbCreateInterfaceByName(const wchar_t* path) {
  const std::string name = NarrowPath(path);
  uint32_t error = ERROR_FILE_NOT_FOUND;
  int fd = -1;
  if (const std::optional<TcpPath> tcp = ParseTcpPath(name)) {
    fd = ConnectTcp(*tcp, &error);
  } else if (const std::string socket_path = RegisteredSocket(name);
             !socket_path.empty()) {
    fd = ConnectUnix(socket_path, &error);
  }
  if (fd < 0) {
    SetLastError(error);
    return nullptr;
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  connection->name = name;
  if (!ParseTcpPath(name)) connection->serial = ParseUsbInterfacePath(name)->Serial();
  if (const uint32_t handshake_error = Handshake(fd)) {
    SetLastError(handshake_error);
    return nullptr;  // the connection closes its socket
  }
  return impl_->handles.Add(HandleKind::kInterface, std::move(connection));
}

AdbHandle LoopbackDriver::AdbOpenDefaultBulkReadEndpoint(
    AdbHandle interface_handle, int /*access_mode*/, int /*sharing_mode*/) {
  std::shared_ptr<Connection> connection =
      impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (connection == nullptr) return nullptr;
  return impl_->handles.Add(HandleKind::kReadEndpoint, std::move(connection));
}

AdbHandle LoopbackDriver::AdbOpenDefaultBulkWriteEndpoint(
    AdbHandle interface_handle, int /*access_mode*/, int /*sharing_mode*/) {
  std::shared_ptr<Connection> connection =
      impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (connection == nullptr) return nullptr;
  return impl_->handles.Add(HandleKind::kWriteEndpoint, std::move(connection));
}

bool LoopbackDriver::AdbGetInterfaceName(AdbHandle interface_handle,
                                         void* buffer, unsigned long* chars,
                                         bool ansi) {
  std::shared_ptr<Connection> connection =
      impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (connection == nullptr || chars == nullptr) return false;
  return CopyInterfaceName(connection->name, buffer, chars, ansi);
}

bool LoopbackDriver::AdbWriteEndpointSync(AdbHandle endpoint, const void* data,
                                          uint32_t length, uint32_t* written,
                                          uint32_t timeout_ms) {
  *written = 0;
  const std::shared_ptr<Connection> owner =
      impl_->handles.Find(endpoint, HandleKind::kWriteEndpoint);
  if (owner == nullptr) return false;
  Connection& connection = *owner;
  uint8_t header[kLoopbackHeaderSize];
  platform::PutBe64(header, length);
  iovec parts[2] = {{header, sizeof header},
                    {const_cast<void*>(data), length}};
  bool sent_some = false;
  const uint32_t error =
      SendAll(connection.fd, parts, length > 0 ? 2 : 1, DeadlineIn(timeout_ms), &sent_some);
  if (error != ERROR_SUCCESS) {
    // Half a packet on the wire leaves the device out of step with us.
    if (sent_some || error == ERROR_INVALID_HANDLE) connection.Break();
    SetLastError(error);
    return false;
  }
  *written = length;
  return true;
}

bool LoopbackDriver::AdbReadEndpointSync(AdbHandle endpoint, void* buffer,
                                         uint32_t length, uint32_t* read,
                                         uint32_t timeout_ms) {
  *read = 0;
  const std::shared_ptr<Connection> owner =
      impl_->handles.Find(endpoint, HandleKind::kReadEndpoint);
  if (owner == nullptr) return false;
  Connection& connection = *owner;
  const Clock::time_point deadline = DeadlineIn(timeout_ms);
  std::string& pending = connection.pending;
  for (;;) {
    size_t wanted = kLoopbackHeaderSize;
    if (pending.size() >= kLoopbackHeaderSize) {
      const uint64_t packet = platform::GetBe64(pending.data());
      if (packet > length) {
        connection.Break();
        SetLastError(ERROR_MORE_DATA);
        return false;
      }
      wanted = kLoopbackHeaderSize + static_cast<size_t>(packet);
      if (pending.size() == wanted) {
        std::memcpy(buffer, pending.data() + kLoopbackHeaderSize,
                    static_cast<size_t>(packet));
        *read = static_cast<uint32_t>(packet);
        pending.clear();
        return true;
      }
    }
    // Never read past the current packet: the next one stays in the socket.
    char chunk[kLoopbackHeaderSize + kMaxStatusPacket];
    const size_t want = std::min(wanted - pending.size(), sizeof chunk);
    const ssize_t n = ::recv(connection.fd, chunk, want, MSG_DONTWAIT);
    if (n > 0) {
      pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    uint32_t error = ERROR_INVALID_HANDLE;  // n == 0: the peer closed
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int ready = WaitFor(connection.fd, POLLIN, deadline);
        if (ready > 0) continue;
        if (ready == 0) {
          SetLastError(ERROR_SEM_TIMEOUT);
          return false;
        }
      }
      error = SystemErrorFromErrno(errno);
    }
    if (error == ERROR_INVALID_HANDLE) connection.Break();
    SetLastError(error);
    return false;
  }
}

bool LoopbackDriver::DescribeInterface(AdbHandle interface_handle, OpenedDevice* opened) {
  std::shared_ptr<Connection> connection =
      impl_->handles.Find(interface_handle, HandleKind::kInterface);
  if (connection == nullptr || opened == nullptr || !connection->serial) return false;
  opened->serial = *connection->serial;
  opened->location.clear();
  return true;
}

bool LoopbackDriver::AdbCloseHandle(AdbHandle handle) {
  const auto entry = impl_->handles.Remove(handle);
  if (!entry) return false;
  // Closing the interface ends the connection even while an endpoint still
  // refers to it; the socket itself goes with the last reference.
  if (entry->kind == HandleKind::kInterface) entry->connection->Break();
  return true;
}

}  // namespace fastboot
