// Debian's minisign as a peer in tests: runs it in a scratch folder with
// its standard input read from a text (a passphrase, twice for -G) and its
// output kept, so a test checks both sides of every format against it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/testing/scratch_dir.h"

extern char** environ;

namespace station::signing::testing {

struct ToolResult {
  int code = -1;       // the exit status; -1 when it did not run or was killed
  std::string output;  // standard output and error together
};

inline ToolResult RunMinisign(const platform::testing::ScratchDir& dir,
                              const std::vector<std::string>& args, const std::string& input = "") {
  const std::string in_path = dir / ".minisign-in";
  const std::string out_path = dir / ".minisign-out";
  platform::testing::WriteFile(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::vector<std::string> all = {"minisign"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ToolResult result;
  pid_t pid = 0;
  if (posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.output = platform::testing::ReadFile(out_path);
  return result;
}

}  // namespace station::signing::testing
