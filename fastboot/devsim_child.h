// The device simulator program (hs-devsim) as a child process: started,
// waited for until its ready line, stopped with SIGTERM. The one launcher
// behind the client's tests (devsim_process.h) and its benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace fastboot::testing {

class DevsimChild {
 public:
  DevsimChild() = default;
  ~DevsimChild() { Stop(); }
  DevsimChild(const DevsimChild&) = delete;
  DevsimChild& operator=(const DevsimChild&) = delete;

  // Starts `args` (args[0] the program) with `env` and reads its standard
  // output up to the ready line; standard error goes to `stderr_path`, or
  // stays this process's when empty. The interface path that selects the
  // simulator, "" when it did not start. A running child is stopped first.
  std::string Start(std::vector<std::string> args, const std::string& stderr_path = "",
                    char* const* env = environ) {
    Stop();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (!stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      return "";
    }
    // Kept open while the child runs, so that a late line cannot end it.
    out_ = ::fdopen(out[0], "r");
    std::string interface_path;
    char line[1024];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      const std::string text(line);
      if (text.rfind("interface ", 0) == 0) {
        interface_path = text.substr(10, text.size() - 11);
      }
      if (text.rfind("ready", 0) == 0) return interface_path;
    }
    return "";
  }

  // Ends the child and waits for it; a transcript it kept is complete
  // afterwards.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace fastboot::testing
