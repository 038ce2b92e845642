// Prints what a station sees as JSON lines, one record per line, flushed at
// once so that a reader (a test, a demo) sees each record as it happens.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/station_server.h"

namespace station {

using platform::StationObserver;
using platform::WallClock;

// `bytes` as a JSON string literal, quotes included. Printable ASCII stays
// as it is (with \" and \\); every other byte, NUL included, becomes
// \u00XX with XX its value, so the exact bytes can be recovered.
std::string JsonString(std::string_view bytes);

class JsonLinePrinter : public StationObserver {
 public:
  // Writes to `out`, which the caller owns and keeps open.
  explicit JsonLinePrinter(std::FILE* out) : out_(out) {}

  void OnReady(const std::string& caption, const std::string& socket_path) override;
  void OnConnected(int connection, int pid) override;
  void OnRejected(int pid, unsigned uid) override;
  void OnMessage(int connection, WallClock::time_point arrival,
                 const platform::station_wire::Packet& packet) override;
  void OnMalformed(int connection, size_t bytes) override;
  void OnAnswered(int connection, int64_t result) override;
  void OnDisconnected(int connection) override;
  void OnStopped() override;

 private:
  // Prints {"time":<seconds since the epoch>,<fields>} and a line end.
  void Line(WallClock::time_point time, const std::string& fields);

  std::FILE* out_;
};

}  // namespace station
