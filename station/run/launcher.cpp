#include "station/run/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace station {
namespace {

constexpr const char* kResultVariable = "HOLLOWSTAVE_RESULT_FILE";

}  // namespace

std::string WorkerArgument(const std::string& interface_path, const PackageSet& packages,
                           int port) {
  return "@" + interface_path + "," + std::to_string(packages.mode) + "," +
         std::to_string(packages.count) + "," + std::to_string(port);
}

std::optional<Launched> LaunchWorker(const std::string& dir, const std::string& argument,
                                     const std::string& result_path, std::string* error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, kResultVariable, std::strlen(kResultVariable)) == 0 &&
        (*e)[std::strlen(kResultVariable)] == '=') {
      continue;
    }
    env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kResultVariable) + "=" + result_path);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = dir + "/" + kWorkerName;
  std::string arg = argument;
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP}) sigaddset(&all_default, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    *error = program + ": " + std::strerror(rc);
    return std::nullopt;
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  return Launched{pid, out[0]};
}

}  // namespace station
