// A full disk for a test, without root: the body runs in a child process
// whose files cannot grow past a size (the kernel cuts a write short, then
// refuses the next with EFBIG), so the test process itself keeps no limit.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace platform::testing {

// Runs `body` in a child whose files cannot grow past `bytes` (SIGXFSZ is
// ignored, so a write fails instead of ending the child). The child's exit
// code, `body`'s result; -1 when it did not exit by itself.
inline int WithFileSizeLimit(off_t bytes, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {static_cast<rlim_t>(bytes), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body());
  }
  int status = -1;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside such a body: room again.
inline void LiftFileSizeLimit() {
  const struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &none);
}

}  // namespace platform::testing
