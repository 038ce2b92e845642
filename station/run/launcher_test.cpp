// The launcher with a stand-in worker that reports where each of its
// descriptors leads: a worker holds its output, /dev/null and the
// descriptors the station means for it, and nothing else of the station.
#include "station/run/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "platform/testing/scratch_dir.h"

namespace station {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;

// Writes "<fd> <target>" for each descriptor it holds into the result path
// with ".fds" added. The listing's own descriptor is gone by the time its
// link is read and is left out.
constexpr const char* kListingWorker = R"(#!/usr/bin/env python3
import os
lines = []
for name in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        lines.append(name + " " + os.readlink("/proc/self/fd/" + name))
    except OSError:
        pass
with open(os.environ["HOLLOWSTAVE_RESULT_FILE"] + ".fds", "w") as f:
    f.write("\n".join(lines) + "\n")
)";

std::map<int, std::string> Descriptors(const std::string& listing) {
  std::map<int, std::string> out;
  std::istringstream in(listing);
  int fd;
  std::string target;
  while (in >> fd >> target) out[fd] = target;
  return out;
}

int OpenFile(const std::string& path, int flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
}

TEST(LauncherTest, AWorkerHoldsOnlyTheDescriptorsMeantForIt) {
  ScratchDir dir;
  const std::string worker = dir.path() + "/" + kWorkerName;
  WriteFile(worker, kListingWorker);
  ASSERT_EQ(0, ::chmod(worker.c_str(), 0755));
  // A descriptor someone left without close-on-exec (as the dashboard's
  // HTTP library leaves its connections), and two meant for the worker,
  // one of them close-on-exec as the station's own descriptors are.
  const int stray = OpenFile(dir.path() + "/stray", 0);
  const int kept = OpenFile(dir.path() + "/kept", O_CLOEXEC);
  const int kept_too = OpenFile(dir.path() + "/kept_too", 0);
  ASSERT_TRUE(stray >= 0 && kept >= 0 && kept_too >= 0);

  std::string error;
  const std::string result = dir.path() + "/result";
  const std::vector<int> inherited = {kept, kept_too};
  const auto launched = LaunchWorker(dir.path(), "@P,0,1,2", result, &error, inherited);
  ASSERT_TRUE(launched) << error;
  int status = 0;
  ASSERT_EQ(launched->pid, ::waitpid(launched->pid, &status, 0));
  EXPECT_EQ(0, status) << ReadFile(result + ".fds");
  ::close(launched->output_fd);

  std::map<int, std::string> fds = Descriptors(ReadFile(result + ".fds"));
  EXPECT_EQ("/dev/null", fds[0]);
  EXPECT_EQ(0u, fds[1].rfind("pipe:", 0)) << fds[1];
  EXPECT_EQ(fds[1], fds[2]);
  EXPECT_EQ(dir.path() + "/kept", fds[kept]);
  EXPECT_EQ(dir.path() + "/kept_too", fds[kept_too]);
  fds.erase(0);
  fds.erase(1);
  fds.erase(2);
  fds.erase(kept);
  fds.erase(kept_too);
  EXPECT_EQ((std::map<int, std::string>{}), fds);
  for (int fd : {stray, kept, kept_too}) ::close(fd);
}

TEST(LauncherTest, AWorkerThatCannotStartSaysWhy) {
  ScratchDir dir;
  std::string error;
  EXPECT_FALSE(LaunchWorker(dir.path(), "@P,0,1,2", dir.path() + "/result", &error));
  EXPECT_EQ(dir.path() + "/" + kWorkerName + ": No such file or directory", error);
  // A program the station may not run.
  WriteFile(dir.path() + "/" + kWorkerName, "#!/bin/sh\n");
  EXPECT_FALSE(LaunchWorker(dir.path(), "@P,0,1,2", dir.path() + "/result", &error));
  EXPECT_EQ(dir.path() + "/" + kWorkerName + ": Permission denied", error);
}

}  // namespace
}  // namespace station
