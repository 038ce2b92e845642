// The transcript: lines in memory and, when asked, in a file written with
// one append per line.
#include "tools/devsim/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim {

bool Transcript::Open(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

Transcript::~Transcript() {
  if (fd_ >= 0) ::close(fd_);
}

void Transcript::Add(std::string_view command, std::string_view outcome) {
  std::string line = Escape(command);
  line += '\t';
  line += outcome;
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
  if (fd_ >= 0) {
    line += '\n';
    // One write per line keeps lines whole for a reader; a failed write
    // loses only the file copy, never the run.
    ssize_t r;
    do {
      r = ::write(fd_, line.data(), line.size());
    } while (r < 0 && errno == EINTR);
  }
}

std::vector<std::string> Transcript::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string Transcript::Escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace devsim
