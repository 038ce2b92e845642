// The station's socket: publishing under a caption, the serving loop and
// the answers to failure texts.
#include "platform/station_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/runtime_dir.h"
#include "platform/station_messages.h"

namespace platform {
namespace {

namespace wire = platform::station_wire;
using SteadyClock = std::chrono::steady_clock;

// Connections that workers have opened but AcceptOne has not yet taken can queue up to this
// number.
constexpr int kListenBacklog = 64;
// The most packets Run reads from one connection in a pass; the rest stay in the socket, so a
// later poll reports it readable again.
constexpr int kReadBatch = 64;

// Reads errno, so it must be called before any clean-up such as close or unlink, which could
// overwrite the cause.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// The caller passes a zeroed `addr`; only the family and the path are filled in.
bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  addr->sun_family = AF_UNIX;
  // The >= keeps a byte for the closing NUL. With Linux's 108-byte sun_path the longest path is
  // 107 characters: a 90-character directory, the slash and the 16-digit socket name just fit.
  if (path.size() >= sizeof(addr->sun_path)) {
    *error = path + ": path too long for a local socket";
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Removes a socket at `path` that no station listens on any more. False
// when a station is live there or something other than a socket is in the
// way.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& addr, std::string* error) {
  struct stat st {};
  // Normally this means nothing is there yet; any other obstacle is left for bind to report.
  if (::lstat(path.c_str(), &st) != 0) return true;
  // lstat does not follow links, so a symbolic link at the path counts as something else and is
  // never unlinked.
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + ": exists and is not a socket";
    return false;
  }
  // A socket file outlives the process that bound it, so its presence proves nothing. Connecting
  // does: it succeeds only while someone listens, and the probe is closed again at once.
  const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool live =
      probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  if (probe >= 0) ::close(probe);
  if (live) {
    *error = path + ": a station with this caption is already running";
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    *error = Reason(path);
    return false;
  }
  return true;
}

}  // namespace

// The order matters: the folder must exist before the path is probed, and a stale socket must be
// gone before bind, which refuses an existing path. Each failure after a descriptor is opened
// closes it before returning null.
std::unique_ptr<StationServer> StationServer::Publish(const std::string& directory,
                                                      const std::string& caption,
                                                      const AnswerPolicy& policy,
                                                      std::string* error) {
  if (!platform::PrepareRuntimeFolder(directory, error)) return nullptr;
  const std::string path = directory + "/" + wire::SocketName(caption);
  sockaddr_un addr{};
  if (!FillAddress(path, &addr, error) || !ClearStaleSocket(path, addr, error)) return nullptr;

  // SOCK_SEQPACKET keeps packet boundaries, so one recv yields one packet and no framing is
  // needed. Non-blocking mode keeps accept from hanging when a caller has left between poll and
  // accept.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Reason("socket");
    return nullptr;
  }
  struct stat st {};
  // The mode is narrowed before listen: until then connections are refused, so nobody gets in
  // under the looser mode the umask may have given. The inode is noted for the destructor.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    *error = Reason(path);
    ::close(fd);
    return nullptr;
  }
  int stop[2];
  // Lets Stop wake the poll in Run: one end is polled, the other written.
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = Reason("pipe");
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. From here the server owns all
  // three descriptors.
  return std::unique_ptr<StationServer>(
      new StationServer(fd, stop[0], stop[1], caption, path, st.st_ino, policy));
}

StationServer::StationServer(int listen_fd, int stop_read, int stop_write, std::string caption,
                             std::string socket_path, uint64_t socket_inode, AnswerPolicy policy)
    : listen_fd_(listen_fd),
      stop_read_(stop_read),
      stop_write_(stop_write),
      caption_(std::move(caption)),
      socket_path_(std::move(socket_path)),
      socket_inode_(socket_inode),
      policy_(policy) {}

StationServer::~StationServer() {
  for (const auto& [connection, fd] : clients_) ::close(fd);
  struct stat st {};
  // Another station may have replaced the socket at this path; the inode comparison leaves its
  // file alone.
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_inode_) {
    ::unlink(socket_path_.c_str());
  }
  ::close(listen_fd_);
  ::close(stop_read_);
  ::close(stop_write_);
}

// A single write to a non-blocking pipe, so it cannot stall. Run never drains the byte: a Stop
// made before Run still ends it, at its first poll.
void StationServer::Stop() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_write_, &byte, 1);
}

// Each pass rebuilds the poll list, sleeps until traffic or the nearest deadline, accepts, reads,
// then sends the answers that have come due. Everything happens on the calling thread, observer
// calls included, so a slow observer delays every worker.
void StationServer::Run(StationObserver& observer,
                        std::optional<SteadyClock::time_point> until) {
  observer.OnReady(caption_, socket_path_);
  SteadyClock::time_point next_read = SteadyClock::now();
  for (;;) {
    std::vector<pollfd> fds = {{stop_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<int> connections;
    // Decided once per pass, so moving next_read while reading one client does not shut out the
    // others in that pass.
    const bool read_clients = SteadyClock::now() >= next_read;
    for (const auto& [connection, fd] : clients_) {
      // poll ignores a negative descriptor. The entry is still added so that fds[i] keeps matching
      // connections[i - 2].
      fds.push_back({read_clients ? fd : -1, POLLIN, 0});
      connections.push_back(connection);
    }
    std::optional<SteadyClock::time_point> wake = until;
    // Clients hidden from poll cannot wake it, so the end of the read interval must.
    if (!read_clients && (!wake || next_read < *wake)) wake = next_read;
    for (const PendingAnswer& p : pending_) {
      if (!wake || p.due < *wake) wake = p.due;
    }
    int timeout_ms = -1;
    if (wake) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and poll would spin
      // until the deadline. Deadlines already past are raised to 0, since a negative timeout means
      // waiting forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - SteadyClock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll is no failure; the pass goes on without reading, because the revents are
    // not valid then.
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) break;
    if (until && SteadyClock::now() >= *until) break;
    if (n > 0) {
      // The new client is not in this pass's poll list; it is first read in a later pass.
      if (fds[1].revents & POLLIN) AcceptOne(observer);
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int connection = connections[i - 2];
        // A batch per wake-up keeps a busy worker from starving the others.
        ReadResult result = ReadResult::kPacket;
        for (int k = 0; k < kReadBatch && result == ReadResult::kPacket; ++k) {
          result = ReadOne(connection, fds[i].fd, observer);
        }
        // Safe inside this loop, which walks the copied lists and not clients_.
        if (result == ReadResult::kEnded) Disconnect(connection, observer);
        next_read = SteadyClock::now() + read_interval_;
      }
    }
    // Also reached after a timeout, which is how a delayed answer gets out when no traffic
    // arrives.
    SendDueAnswers(observer);
  }
  observer.OnStopped();
}

void StationServer::AcceptOne(StationObserver& observer) {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, so the worker cannot choose them. If they cannot be
  // read, the zeroed values are what OnRejected reports.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    observer.OnRejected(cred.pid, cred.uid);
    ::close(fd);
    return;
  }
  const int connection = next_connection_++;
  clients_[connection] = fd;
  observer.OnConnected(connection, cred.pid);
}

// Takes at most one packet. kNothing tells Run the socket is drained for now, kEnded that the
// connection must be dropped.
StationServer::ReadResult StationServer::ReadOne(int connection, int fd, StationObserver& observer) {
  std::vector<char>& buf = read_buffer_;
  if (buf.empty()) buf.resize(wire::kMaxPacket);
  // MSG_TRUNC reports a packet's full size even when it exceeds the buffer.
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) {
    const bool later = errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    return later ? ReadResult::kNothing : ReadResult::kEnded;
  }
  if (n == 0) return ReadResult::kEnded;
  const auto arrival = WallClock::now();
  const size_t size = static_cast<size_t>(n);
  // A packet larger than the buffer arrived cut and is not decoded: one of 70000 bytes exceeds the
  // 65572 of kMaxPacket and is reported as malformed with its full size.
  auto packet = size <= buf.size() ? wire::DecodePacket(std::string_view(buf.data(), size))
                                   : std::nullopt;
  if (!packet) {
    observer.OnMalformed(connection, size);
    // A malformed packet costs only itself; the connection stays open and the batch continues.
    return ReadResult::kPacket;
  }
  observer.OnMessage(connection, arrival, *packet);
  // The answer is queued, not sent here, so a delay for one worker never blocks the others. With
  // `hang` the message is still reported but nothing is queued.
  if (packet->message == platform::WM_COPYDATA && !policy_.hang) {
    pending_.push_back(
        {connection, SteadyClock::now() + std::chrono::milliseconds(policy_.delay_ms)});
  }
  return ReadResult::kPacket;
}

void StationServer::SendDueAnswers(StationObserver& observer) {
  const auto now = SteadyClock::now();
  const std::string answer = wire::EncodeAnswer(policy_.result);
  // Moves the due answers to the front, keeping arrival order among them, so the range up to `due`
  // can be sent and then erased in one piece.
  auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                   [&](const PendingAnswer& p) { return p.due <= now; });
  for (auto it = pending_.begin(); it != due; ++it) {
    auto client = clients_.find(it->connection);
    if (client == clients_.end()) continue;
    // MSG_NOSIGNAL turns a vanished worker into an error return instead of a SIGPIPE that would
    // end the process; only a complete send is reported.
    if (::send(client->second, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(answer.size())) {
      observer.OnAnswered(it->connection, policy_.result);
    }
  }
  pending_.erase(pending_.begin(), due);
}

void StationServer::Disconnect(int connection, StationObserver& observer) {
  ::close(clients_.at(connection));
  clients_.erase(connection);
  // Answers still waiting for this connection go with it, so pending_ holds none for a closed
  // socket.
  std::erase_if(pending_, [&](const PendingAnswer& p) { return p.connection == connection; });
  observer.OnDisconnected(connection);
}

}  // namespace platform
