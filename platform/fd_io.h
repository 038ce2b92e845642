// File-descriptor helpers shared by the client, the simulator, the station
// link and the tools: an owning descriptor and whole-buffer reads and writes
// that retry what a signal interrupted.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A file descriptor closed on destruction (-1 when none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false when close reported an error (data may be lost).
  bool Close();

 private:
  int fd_;
};

// Writes all `size` bytes with write(); false on any error.
bool WriteAll(int fd, const void* data, size_t size);

// The same on a socket with send(): a peer that has gone is an error
// (EPIPE), not a SIGPIPE that ends the process.
bool SendAll(int fd, const void* data, size_t size);

// Reads exactly `size` bytes; false at the end of the file (or a closed
// peer) before that, or on an error.
bool ReadAll(int fd, void* data, size_t size);

// Connects the Unix stream socket `fd` to the socket at `path`. A path
// longer than a socket address holds (108 bytes) is reached through
// /proc/self/fd of a descriptor opened on it, so that any name a folder
// takes (NAME_MAX) works. 0, or -1 with errno set.
int ConnectUnixPath(int fd, const std::string& path);

}  // namespace platform
