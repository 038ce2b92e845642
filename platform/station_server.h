// The station's end of the station link: publishes a socket under a
// caption, accepts workers of the same user, reads their notifications and
// answers failure texts. Shared by hs-station and the station program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/station_wire.h"

namespace platform {

using WallClock = std::chrono::system_clock;

// What the station does with a failure text.
struct AnswerPolicy {
  int64_t result = 1;
  unsigned delay_ms = 0;
  bool hang = false;  // never answer: a station stuck in its handler
};

// Receives everything the server sees, in arrival order.
class StationObserver {
 public:
  virtual ~StationObserver() = default;
  virtual void OnReady(const std::string& caption, const std::string& socket_path) = 0;
  // `connection` numbers start at 1 and are never reused within a run.
  virtual void OnConnected(int connection, int pid) = 0;
  virtual void OnRejected(int pid, unsigned uid) = 0;
  virtual void OnMessage(int connection, WallClock::time_point arrival,
                         const platform::station_wire::Packet& packet) = 0;
  virtual void OnMalformed(int connection, size_t bytes) = 0;
  virtual void OnAnswered(int connection, int64_t result) = 0;
  virtual void OnDisconnected(int connection) = 0;
  virtual void OnStopped() = 0;
};

class StationServer {
 public:
  // Publishes a station under `caption` in `directory` (created with mode
  // 0700 when missing; it must belong to this user and be writable by no
  // one else). A socket left behind by a station that is gone is replaced;
  // a live station under the same caption is an error. Null on failure,
  // with "what: reason" in `error`.
  static std::unique_ptr<StationServer> Publish(const std::string& directory,
                                                const std::string& caption,
                                                const AnswerPolicy& policy, std::string* error);
  ~StationServer();  // closes every connection and removes the socket
  StationServer(const StationServer&) = delete;
  StationServer& operator=(const StationServer&) = delete;

  // Serves until Stop() is called or `until` has passed. Returns after
  // reporting OnStopped.
  void Run(StationObserver& observer, std::optional<std::chrono::steady_clock::time_point> until);

  // Makes Run() return; safe to call from a signal handler.
  void Stop();

  // Reads the workers' sockets at most once per `interval` (0, the default:
  // whenever a packet arrives). A busy station with many workers trades
  // that much delay, failure texts included, for far fewer wake-ups.
  void SetReadInterval(std::chrono::milliseconds interval) { read_interval_ = interval; }

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct PendingAnswer {
    int connection;
    std::chrono::steady_clock::time_point due;
  };

  StationServer(int listen_fd, int stop_read, int stop_write, std::string caption,
                std::string socket_path, uint64_t socket_inode, AnswerPolicy policy);
  void AcceptOne(StationObserver& observer);
  enum class ReadResult { kPacket, kNothing, kEnded };
  ReadResult ReadOne(int connection, int fd, StationObserver& observer);
  void SendDueAnswers(StationObserver& observer);
  void Disconnect(int connection, StationObserver& observer);

  int listen_fd_;
  int stop_read_;
  int stop_write_;
  std::string caption_;
  std::string socket_path_;
  uint64_t socket_inode_;  // removed at the end only while it is still ours
  AnswerPolicy policy_;
  int next_connection_ = 1;
  std::map<int, int> clients_;  // connection number -> socket
  std::vector<PendingAnswer> pending_;
  std::chrono::milliseconds read_interval_{0};
  // One packet's room, made once: a busy station reads a progress packet
  // of a few dozen bytes hundreds of times a second.
  std::vector<char> read_buffer_;
};

}  // namespace platform
