// The runtime folders' rule and their checks.
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Works out where a runtime folder lies and checks who owns it and who may write to it. The path
// is chosen from values passed in, where an empty variable counts as unset; one wrapper supplies
// them from the process environment. Choosing a path neither creates nor checks anything: that is
// left to the preparing step, which makes each level and then applies the ownership check.
bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

const char* LeafName(RuntimeFolder folder) {
  return folder == RuntimeFolder::kDevices ? "devices" : "stations";
}

// Reads errno, so call it right after the call that failed.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

const char* RuntimeFolderVariable(RuntimeFolder folder) {
  return folder == RuntimeFolder::kDevices ? "HOLLOWSTAVE_DEVICE_DIR" : "HOLLOWSTAVE_STATION_DIR";
}

std::string RuntimeFolderPath(RuntimeFolder folder, const char* named, const char* runtime_dir,
                              unsigned uid) {
  // Used as it stands, with no "devices" or "stations" added.
  if (IsSet(named)) return named;
  if (IsSet(runtime_dir)) return std::string(runtime_dir) + "/hollowstave/" + LeafName(folder);
  return "/tmp/hollowstave-" + std::to_string(uid) + "/" + LeafName(folder);
}

std::string RuntimeFolderFromEnvironment(RuntimeFolder folder) {
  return RuntimeFolderPath(folder, std::getenv(RuntimeFolderVariable(folder)),
                           std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
}

bool RuntimeFolderIsOurs(const std::string& dir) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link to a good folder fails
  // S_ISDIR.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool PrepareRuntimeFolder(const std::string& dir, std::string* error) {
  if (dir.empty()) {
    *error = "empty folder name";
    return false;
  }
  // Starts at 1 so that the leading slash yields no empty part: "/a/b" makes "/a", then "/a/b"
  // when no slash is left.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    // EEXIST also covers a plain file of that name; the next level or the final check then fails.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Reason(part);
      return false;
    }
    // Leave before the step: npos + 1 wraps to 0 and the walk would start over.
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    *error = Reason(dir);
    return false;
  }
  // Whoever can write to the folder can put a device or a station there
  // that we would trust with a terminal's firmware or our notifications.
  if (!RuntimeFolderIsOurs(dir)) {
    *error = dir + ": not a directory of this user that no one else can write to";
    return false;
  }
  return true;
}

}  // namespace platform
