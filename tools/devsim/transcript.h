// The simulator's record of every command it received, in order: one line
// per command, "<command>\t<what happened>", where what happened lists the
// packets sent and the device's actions, separated by "; ". Kept in memory
// for in-process tests and appended to a file that scripts read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

class Transcript {
 public:
  // Opens (truncates) `path` when it is not empty. Returns true, or false
  // with the reason in `error`.
  bool Open(const std::string& path, std::string* error);
  ~Transcript();

  // Appends one line; the file gets it at once, so a reader that saw the
  // reply also sees the line.
  void Add(std::string_view command, std::string_view outcome);

  std::vector<std::string> Lines() const;

  // Bytes from the host shown safely on one line: printable ASCII as is,
  // a backslash as "\\", anything else as "\xNN".
  static std::string Escape(std::string_view bytes);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int fd_ = -1;
};

}  // namespace devsim
