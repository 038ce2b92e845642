/*
 * Looks for whatever would keep a station from running and records it in a DoctorReport as ok, a
 * note, or a problem with its fix; the fixes are text for the reader and are not carried out.
 * CheckUdevRule comes first, since the rule it returns steers CheckUserInGroup and
 * CheckFastbootDevices. CheckStationDirectory runs the checks of one station folder and hands the
 * settings it loaded on to the signature and dashboard checks. File access is judged for the user
 * running this program, so the answers hold for that user.
 */
#include "station/doctor/doctor_checks.h"

#include <dirent.h>
#include <grp.h>
#include <libusb.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fastboot/libusb_driver.h"
#include "platform/env.h"
#include "platform/runtime_dir.h"
#include "station/common/library_loader.h"
#include "station/common/settings.h"
#include "station/common/station_files.h"
#include "station/common/web_address.h"
#include "station/packages/package_check.h"
#include "station/packages/packages.h"
#include "station/records/records.h"
#include "worker/worker_state.h"

namespace station {
namespace {

constexpr const char* kRuleName = "51-hollowstave-fastboot.rules";
// udev's rule folders, the one that wins a name first.
constexpr const char* kRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                     "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
// What a rule for the fastboot interface matches: class ff, subclass 42,
// protocol 03 in udev's list of a device's interfaces.
constexpr const char* kFastbootInterfaces = "ff4203";

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// exists. CheckWorkerLink needs that to tell a missing link from a dangling one.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A path that cannot be resolved comes back as it was given, so messages and comparisons have text
// to work with either way.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
// becomes "0644" and 041777 becomes "1777".
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The entry belongs to the C library and a later lookup may overwrite it, so the name is copied
// out at once. A uid without an entry is shown as its number.
std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// The name of the user who owns `path`.
std::string OwnerOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? UserName(st.st_uid) : "its owner";
}

std::string GroupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// How to install the rule: the copy installed beside this program, or the
// one in the source tree of a build.
std::string InstallRuleFix() {
  // Without the program's own folder only the source tree's copy is left.
  const StatusOr<std::string> bin = ProgramDirectory();
  const std::string installed =
      (bin.ok() ? *bin : std::string()) + "/../lib/udev/rules.d/" + kRuleName;
  // With no program folder the path would start at "/../lib", which is the system's own /lib, so
  // finding a file there must not count. With /usr/bin as the folder, the path resolves to
  // /usr/lib/udev/rules.d.
  const bool beside = bin.ok() && Exists(installed);
  const std::string source = beside ? Resolved(installed) : std::string("udev/") + kRuleName;
  return std::string(beside ? "" : "from the source tree, ") + "sudo install -m 0644 " + source +
         " /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger, "
         "then plug the terminals in again";
}

// The value of KEY="value" (or KEY=="value") on a rule line, or "".
std::string RuleValue(const std::string& line, const std::string& key) {
  // Tries each place where the key's text occurs until one is a whole key followed by a quoted
  // value. On the line MODE="0660", GROUP="plugdev" the key GROUP gives plugdev.
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    // The key must start a word: in MYGROUP="x" the text GROUP follows a Y, so the search moves
    // on.
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ',' && line[at - 1] != '\t') continue;
    size_t i = at + key.size();
    while (i < line.size() && (line[i] == '=' || line[i] == ':' || line[i] == '+')) ++i;
    // This also turns away a longer key: in GROUPX="x" the character after GROUP is X and not an
    // operator or a quote.
    if (i >= line.size() || line[i] != '"') continue;
    const size_t end = line.find('"', i + 1);
    if (end == std::string::npos) return std::string();
    return line.substr(i + 1, end - i - 1);
  }
  return std::string();
}

// access() judges by the real user and group, and when several modes are joined each of them must
// be granted.
bool AccessOk(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

}  // namespace

bool DoctorReport::HasProblems() const {
  return std::any_of(findings_.begin(), findings_.end(),
                     [](const Finding& f) { return f.kind == Finding::kProblem; });
}

// One line for each finding, in the order the checks reported them; only a problem carries a fix.
std::string DoctorReport::Format() const {
  std::string text;
  for (const Finding& f : findings_) {
    switch (f.kind) {
      case Finding::kOk:
        text += "ok: " + f.text + "\n";
        break;
      case Finding::kNote:
        text += "note: " + f.text + "\n";
        break;
      case Finding::kProblem:
        text += "problem: " + f.text + " \xE2\x80\x94 fix: " + f.fix + "\n";
        break;
    }
  }
  return text;
}

// Works in two passes: first the file that counts for each name is settled across the folders,
// then those files are read in the order of their names. An empty root means the system's own
// folders; any other is put in front of them, so a tree elsewhere can be checked the same way.
UdevRule CheckUdevRule(const std::string& root, DoctorReport* report) {
  // The file that udev reads for each name: the first folder holding it.
  std::map<std::string, std::string> effective;
  std::string looked;
  for (const char* dir : kRuleDirs) {
    const std::string folder = root + dir;
    looked += (looked.empty() ? "" : ", ") + folder;
    DIR* d = ::opendir(folder.c_str());
    // A folder that is not there is no fault, but it stays in the list of places looked in.
    if (d == nullptr) continue;
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // emplace leaves an existing entry alone, so a name seen in /etc/udev/rules.d keeps that
      // path even if /usr/lib/udev/rules.d holds it too. The length test drops a file called just
      // ".rules".
      if (name.size() > 6 && name.ends_with(".rules")) effective.emplace(name, folder + "/" + name);
    }
    ::closedir(d);
  }
  UdevRule found;
  for (const auto& [name, path] : effective) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      if (line.find(kFastbootInterfaces) == std::string::npos) continue;
      // The first matching line is taken, and a match in our own rule file replaces one from
      // another file. Names sorting after ours cannot take it back, because the path is set by
      // then.
      if (found.path.empty() || name == kRuleName) {
        found.path = path;
        found.group = RuleValue(line, "GROUP");
      }
    }
  }
  if (found.path.empty()) {
    // Reached with the name present only when the file that wins it has no matching line, such as
    // an empty file in /etc that covers the installed copy. The count is tested first because
    // indexing the map would add the name.
    const std::string masked =
        effective.count(kRuleName) != 0 ? " (" + effective[kRuleName] + " hides it)" : "";
    report->Problem("no udev rule gives access to terminals in fastboot mode" + masked +
                        "; looked in " + looked,
                    InstallRuleFix());
  } else if (found.group.empty()) {
    report->Ok("udev rule " + found.path + " opens fastboot terminals to the user at the seat");
  } else {
    report->Ok("udev rule " + found.path + " gives group " + found.group +
               " the terminals in fastboot mode");
  }
  return found;
}

namespace {

// The passwd entry of `user` ("" for this program's user); null, with the
// problem reported, when there is none.
const passwd* FindUser(const std::string& user, DoctorReport* report) {
  // The entry returned lives in the C library's storage and the next user lookup, UserName
  // included, may overwrite it. A caller must finish with it, or copy what it needs, before making
  // another.
  const bool self = user.empty();
  const passwd* pw = self ? ::getpwuid(::geteuid()) : ::getpwnam(user.c_str());
  if (pw == nullptr && self) {
    report->Problem("this program's user (uid " + std::to_string(::geteuid()) +
                        ") is not in the user database",
                    "run doctor as the station's user, or name it with --user");
  } else if (pw == nullptr) {
    report->Problem("user " + Quote(user) + " does not exist",
                    "install the package (it adds the user 'hollowstave'), or name an existing "
                    "user with --user");
  }
  return pw;
}

// The groups `pw` has at a new login.
std::vector<gid_t> LoginGroups(const passwd& pw) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the buffer is too small the call fails and sets count to the number needed. For a user in
  // 70 groups the first call leaves count at 70, the vector grows to that, and the second call
  // fills it.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    // Refused again, the groups changed between the calls: judged on none,
    // which says "not in the group" rather than guess.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return groups;
}

// Whether this very process has group `gid`.
bool SessionHasGroup(gid_t gid) {
  // Asked with size 0, getgroups only tells how many groups there are.
  std::vector<gid_t> mine(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(mine.size()), mine.data());
  mine.resize(static_cast<size_t>(std::max(n, 0)));
  // The effective group is tested by itself because the supplementary list need not contain it.
  return ::getegid() == gid || std::find(mine.begin(), mine.end(), gid) != mine.end();
}

}  // namespace

// Follows the chain from the rule to its group, to the user's groups in the database, to the
// groups of this session, and stops at the first broken link so that the report names one thing to
// mend. An empty user means the one running this program.
void CheckUserInGroup(const UdevRule& rule, const std::string& user, DoctorReport* report) {
  if (rule.path.empty()) return;  // the rule's problem says it all
  const passwd* pw = FindUser(user, report);
  if (pw == nullptr) return;
  const std::string name = pw->pw_name;
  if (rule.group.empty()) {
    report->Note("the udev rule names no group: only the user at the seat gets the terminals; "
                 "a station run as a service needs a rule with GROUP=\"plugdev\"");
    return;
  }
  const group* gr = ::getgrnam(rule.group.c_str());
  if (gr == nullptr) {
    report->Problem("group " + rule.group + ", which the udev rule grants, does not exist",
                    "sudo groupadd --system " + rule.group + " && sudo usermod -aG " + rule.group +
                        " USER (the station's user), then plug the terminals in again");
    return;
  }
  // Root is not held back by the node's permissions. This comes after the group lookup, so a group
  // that does not exist is reported for root as well.
  if (pw->pw_uid == 0) {
    report->Ok("user root opens every device; no group needed");
    return;
  }
  // Taken from the user database and not from this process, so it also holds for a user named on
  // the command line.
  const std::vector<gid_t> groups = LoginGroups(*pw);
  if (std::find(groups.begin(), groups.end(), gr->gr_gid) == groups.end()) {
    report->Problem("user " + name + " is not in group " + rule.group +
                        ", which the udev rule gives the terminals",
                    "sudo usermod -aG " + rule.group + " " + name +
                        ", then log in again (or restart the station's service)");
    return;
  }
  // A process gets its groups at login, so usermod changes the database but not the sessions
  // already running. This can be seen only for the program's own user; about another user's
  // sessions this process knows nothing.
  if (user.empty() && pw->pw_uid == ::geteuid() && !SessionHasGroup(gr->gr_gid)) {
    report->Problem("user " + name + " was added to group " + rule.group +
                        " after this session started; its programs do not have it yet",
                    "log out and in again (or restart the station's service)");
    return;
  }
  report->Ok("user " + name + " is in group " + rule.group);
}

namespace {

// Uses the same test as UsbDetector, so doctor counts the devices the station would take. Reading
// the descriptors does not need the device opened, which lets this find terminals that the user
// has no permission for.
bool HasFastbootInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  // A device that is not configured has no active configuration; its first one is read instead.
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
      libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
    return false;
  }
  const bool fastboot = fastboot::FindFastbootInterface(*config, -1).has_value();
  libusb_free_config_descriptor(config);
  return fastboot;
}

// What to do about a terminal this user may not open: install the rule,
// apply it, or run as a user of its group.
std::string AccessFix(const UdevRule& rule, const std::string& node) {
  struct stat st {};
  if (rule.path.empty()) return InstallRuleFix();
  // The node shows whether the rule took effect: if the rule gives plugdev but the node still
  // belongs to group root, udev has not applied it. A node that cannot be read counts as not
  // applied. The stat call must stay on the left, as it fills the group that is compared.
  if (!rule.group.empty() &&
      (::stat(node.c_str(), &st) != 0 || GroupName(st.st_gid) != rule.group)) {
    return "the rule has not been applied to it: sudo udevadm control --reload-rules && sudo "
           "udevadm trigger, or plug it in again";
  }
  // Here the node already has the rule's group, or the rule names none, so what is lacking is the
  // user's membership.
  return "run the station as a user in group " +
         (rule.group.empty() ? std::string("plugdev") : rule.group) +
         " (sudo usermod -aG GROUP USER, then log in again)";
}

// Opens one fastboot terminal and reports how that went.
void CheckFastbootDevice(libusb_device* device, const UdevRule& rule, DoctorReport* report) {
  // Cannot fail since libusb 1.0.16: the descriptor is cached.
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  char node[64];
  // Bus and address are padded to three digits, as the nodes are named: bus 3, address 7 is
  // /dev/bus/usb/003/007.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", descriptor.idVendor, descriptor.idProduct);
  const std::string what = std::string("fastboot terminal ") + ids + " at " + node;
  libusb_device_handle* handle = nullptr;
  // Opening is the whole test. No interface is claimed and the handle is closed at once, so the
  // terminal is left for a worker to use.
  const int result = libusb_open(device, &handle);
  if (result == LIBUSB_SUCCESS) {
    libusb_close(handle);
    report->Ok(what + " opens");
  } else if (result == LIBUSB_ERROR_ACCESS) {
    struct stat st {};
    const std::string owner = ::stat(node, &st) == 0
                                  ? "owner " + UserName(st.st_uid) + ", group " +
                                        GroupName(st.st_gid) + ", mode " + Mode(st.st_mode)
                                  : std::string("unknown owner");
    report->Problem(what + " cannot be opened: permission denied (" + owner + ")",
                    AccessFix(rule, node));
  } else {
    report->Problem(what + " cannot be opened: " + libusb_error_name(result),
                    result == LIBUSB_ERROR_BUSY
                        ? "another program holds it (an adb or fastboot server?): stop it"
                        : "plug it in again; try another cable or port");
  }
}

}  // namespace

void CheckFastbootDevices(const UdevRule& rule, DoctorReport* report) {
  libusb_context* context = nullptr;
  if (const int result = libusb_init(&context); result != LIBUSB_SUCCESS) {
    report->Problem(std::string("libusb cannot start: ") + libusb_error_name(result),
                    "check that /dev/bus/usb exists and is mounted (in a container, pass the "
                    "USB bus through)");
    return;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  int fastboot_devices = 0;
  for (ssize_t i = 0; i < count; ++i) {
    if (!HasFastbootInterface(list[i])) continue;
    ++fastboot_devices;
    CheckFastbootDevice(list[i], rule, report);
  }
  // A negative count is an error and no list was made, so there is nothing to free and the loop
  // above did not run. The list goes before the context, because its devices belong to that
  // context.
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  if (count < 0) {
    report->Problem(std::string("cannot list USB devices: ") +
                        libusb_error_name(static_cast<int>(count)),
                    "check that /dev/bus/usb is readable");
  } else if (fastboot_devices == 0) {
    // Only a note, since an empty bus says nothing about whether a terminal would open.
    report->Note("no terminal in fastboot mode is connected; plug one in and run doctor again "
                 "to check that it opens");
  }
}

// Gives one finding for each of the two folders: its parent is judged first, then the folder if it
// exists, and otherwise whether it could be made.
void CheckRuntimeFolders(DoctorReport* report) {
  for (const auto folder : {platform::RuntimeFolder::kStations, platform::RuntimeFolder::kDevices}) {
    const std::string dir = platform::RuntimeFolderFromEnvironment(folder);
    const std::string what = folder == platform::RuntimeFolder::kStations
                                 ? "station link folder " + dir
                                 : "device folder " + dir;
    const std::string fix = "remove it (sudo rm -r " + dir +
                            ") so that it is made again with mode 0700, or set XDG_RUNTIME_DIR "
                            "to a folder of this user";
    // Our own parent ("hollowstave" or "hollowstave-UID") must be ours too,
    // or its owner can swap the folder.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    // Only a parent carrying our name is held to the rule. For a folder in /tmp/hollowstave-1000
    // that is hollowstave-1000; a parent such as /tmp is shared by design and is left alone.
    const std::string parent_name = parent.substr(parent.rfind('/') + 1);
    if (parent_name.starts_with("hollowstave") && Exists(parent) &&
        !platform::RuntimeFolderIsOurs(parent)) {
      report->Problem(parent + " is not a folder of this user that only it can write to",
                      "remove it (sudo rm -r " + parent +
                          ") so that it is made again with mode 0700, or set XDG_RUNTIME_DIR to "
                          "a folder of this user");
      continue;
    }
    if (Exists(dir)) {
      if (platform::RuntimeFolderIsOurs(dir)) {
        report->Ok(what + " belongs to this user alone");
      } else {
        report->Problem(what + " is not a folder of this user that only it can write to; the "
                               "station and its workers refuse it",
                        fix);
      }
      continue;
    }
    // Made on first use: the nearest folder that exists must let us.
    std::string existing = dir;
    // Cuts one name at a time from the end. An absolute path may run down to the empty string,
    // which stands for "/" below; a relative one ends at ".", which exists and so stops the loop.
    while (!existing.empty() && !Exists(existing)) {
      const size_t slash = existing.rfind('/');
      existing = slash == std::string::npos ? "." : existing.substr(0, slash);
    }
    if (existing.empty()) existing = "/";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Making an entry in a folder takes both write and search permission on it.
    if (AccessOk(existing, W_OK | X_OK)) {
      report->Ok(what + " is made (mode 0700) when first needed");
    } else if (runtime != nullptr && dir.starts_with(std::string(runtime) + "/") &&
               !Exists(runtime)) {
      // The service's folder (/run/hollowstave-line3) while it is stopped:
      // systemd makes it, for the station's user, when the service starts.
      report->Note(what + " is not there yet: XDG_RUNTIME_DIR " + runtime +
                   " does not exist; the service makes it when it starts (a station run by "
                   "hand needs XDG_RUNTIME_DIR to exist)");
    } else {
      report->Problem(what + " cannot be made: " + existing + " is not writable for this user",
                      "set XDG_RUNTIME_DIR to a folder of this user");
    }
  }
}

// The worker the station links in: beside this program.
std::string WorkerBesideProgram() {
  const StatusOr<std::string> bin = ProgramDirectory();
  // Without a program folder the reason is returned in brackets in place of a path. It is not
  // meant to name a file, so CheckInstalledWorker ends in its problem and shows the reason there.
  return bin.ok() ? *bin + "/" + kWorkerName : "(" + bin.status().message() + ")";
}

void CheckInstalledWorker(DoctorReport* report) {
  const std::string worker = WorkerBesideProgram();
  struct stat st {};
  // stat follows links, so a link to the worker will do. The file type is tested as well because a
  // folder too can pass X_OK.
  if (::stat(worker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && AccessOk(worker, X_OK)) {
    report->Ok("worker " + worker + " is in place");
  } else {
    report->Problem(
        "no executable worker beside this program (" + worker + ")",
        std::string("install the package again (or build the target ") + kWorkerName + ")");
  }
}

namespace {

// Whether the dashboard's address can be bound now, as `run` would bind it;
// `address` is how the findings show it.
void CheckDashboardAddress(const WebAddress& web, const std::string& address,
                           DoctorReport* report) {
  const std::string port = std::to_string(web.port);
  const std::string fix_setting = "set web=HOST:PORT in [STATION] of station.ini";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(web.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    report->Problem("dashboard address " + address + ": " + ::gai_strerror(rc), fix_setting);
    return;
  }
  int error = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Lets the bind succeed while old connections on the port are still winding down. On Linux a
    // socket that is listening there still makes it fail with EADDRINUSE.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The socket is bound but does not listen, and is closed straight after, so the port is free
    // again for the station.
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // errno is saved before close, which may change it.
    error = bound ? 0 : errno;
    ::close(fd);
    if (bound) break;
  }
  ::freeaddrinfo(found);
  if (error == 0) {
    report->Ok("dashboard address " + address + " is free");
  } else if (error == EADDRINUSE) {
    report->Problem("dashboard address " + address + " is in use",
                    "stop what listens there (ss -ltnp 'sport = :" + port +
                        "'; the station itself, if it runs) or choose another port in station.ini");
  } else {
    report->Problem("dashboard address " + address + " cannot be used: " + std::strerror(error),
                    error == EACCES ? "choose a port above 1023 in station.ini" : fix_setting);
  }
}

// The dashboard as `run` would serve it: station.ini read by the same code
// and its address held to the same rules, so that what passes here starts.
void CheckDashboard(const Settings& settings, DoctorReport* report) {
  if (!settings.web) {
    report->Ok("no dashboard configured (no web= in station.ini)");
    return;
  }
  const std::string address = ShownSettingValue(settings.web->ToString(), settings);
  // Being refused here does not end the check: whether the address can be bound is still tested,
  // so both problems can appear in one report.
  if (Status access = CheckWebAccess(*settings.web, settings.web_token); !access.ok()) {
    report->Problem("dashboard address " + address + ": " + access.message(),
                    "set web_token=A-LONG-RANDOM-TEXT in [STATION] of station.ini, or listen on "
                    "127.0.0.1 only");
  }
  CheckDashboardAddress(*settings.web, address, report);
}

// The station's own open and check, read-only: what doctor says here is
// what `run` will find.
void CheckRecords(const std::string& dir, DoctorReport* report) {
  const std::string path = dir + "/" + kRecordsFile;
  // Tested before the open, since a station that has not run yet has no database and that is no
  // problem.
  if (!Exists(path)) {
    report->Ok("no records yet (" + path + " is made by the first run)");
    return;
  }
  // Whether the database opens is settled before whether it can be written, because the two need
  // different fixes. A check that only reads can succeed on a file this user may not write, hence
  // the next branch.
  if (const auto records = Records::Open(dir, RecordsAccess::kCheck); !records.ok()) {
    report->Problem("records database " + records.status().message(),
                    "move it aside (the station starts a new one), put back a backup, or run "
                    "the station version that wrote it");
  } else if (!AccessOk(path, R_OK | W_OK)) {
    report->Problem("records database " + path + " is not writable for this user",
                    "run the station as the owner of " + dir + " (or chown it)");
  } else {
    report->Ok("records database " + path + " opens");
  }
}

// Each installed package's description; a package that workers will not
// load because a slot below it is empty.
void CheckPackages(FileSystem& fs, const std::string& dir, DoctorReport* report) {
  const std::vector<int> slots = InstalledSlots(fs, dir);
  if (slots.empty()) {
    report->Problem("no package installed in " + dir + "/" + kPackageFolder,
                    "hollowstave package add " + dir + " FILE.zip");
    return;
  }
  const PackageSet loaded = CountPackages(fs, dir);
  for (int slot : slots) {
    const std::string slot_name = "package in slot " + std::to_string(slot);
    // With packages in slots 1, 2 and 4 the count is 2, so slot 4 lies beyond 3 and the note names
    // slot 3 as the empty one. The package is still checked below, so its own problems show as
    // well.
    if (slot > loaded.count + 1) {
      report->Note(slot_name +
                   " is not loaded by workers: they load slots 1.. up to the first "
                   "empty one, slot " +
                   std::to_string(loaded.count + 1));
    }
    const std::vector<std::string> problems = CheckPackageDescription(fs, SlotDirectory(dir, slot));
    if (problems.empty()) {
      report->Ok(slot_name + " is complete");
      continue;
    }
    // Each problem becomes a finding of its own, so one slot may appear several times.
    for (const std::string& problem : problems) {
      report->Problem(slot_name + ": " + problem,
                      "add a sound package in its place: hollowstave package add " + dir +
                          " FILE.zip --slot " + std::to_string(slot));
    }
  }
}

// The folder itself: this user may work in it, and no one else may swap the
// worker link or a package.
void CheckDirectoryAccess(const std::string& dir, DoctorReport* report) {
  struct stat st {};
  if (!AccessOk(dir, R_OK | W_OK | X_OK)) {
    const std::string owner = OwnerOf(dir);
    report->Problem(dir + " is not writable for this user (owner " + owner + ")",
                    "run the station as " + owner + " (sudo -u " + owner +
                        " hollowstave ...) or chown -R the folder");
  }
  // Only the write bit for others is looked at: mode 0775 passes, 0777 does not. A package folder
  // that is missing is passed over here, because CheckFolders reports it.
  for (const std::string& path : {dir, dir + "/" + kPackageFolder}) {
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
      report->Problem(path + " is writable by every user (mode " + Mode(st.st_mode) +
                          "): anyone could replace the worker or a package",
                      "chmod o-w " + path);
    }
  }
}

// para.ini names the station its workers look for.
void CheckWorkerSettings(FileSystem& fs, const std::string& dir, const std::string& init_fix,
                         DoctorReport* report) {
  const std::string para = dir + "/" + kStationSettingsFile;
  platform::Env& env = fs;
  // The file is tested before it is parsed, because an empty caption alone would not tell a
  // missing or unreadable file from one that lacks the key.
  if (!Exists(para)) {
    report->Problem(para + " is missing", init_fix);
  } else if (!AccessOk(para, R_OK)) {
    report->Problem(para + " is not readable for this user", "chmod a+r " + para);
  } else if (const std::string caption = env.GetProfileString(para, "PARA", "caption", "");
             caption.empty()) {
    report->Problem(para + " has no [PARA] caption: workers cannot find the station", init_fix);
  } else {
    report->Ok(para + " names the station \"" + caption + "\"");
  }
}

// A station.ini that holds a secret is its owner's alone.
void CheckSettingsSecrets(FileSystem& fs, const std::string& dir, DoctorReport* report) {
  const std::string settings = dir + "/" + kSettingsFile;
  struct stat st {};
  // Read permission for the group or for others is enough to go on: 0600 ends here, while 0640 and
  // 0644 are searched for secrets. A missing file is left to CheckStationSettings.
  if (::stat(settings.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  const StatusOr<std::vector<std::string>> secrets = SecretSettingKeys(fs, dir);
  if (!secrets.ok() || secrets->empty()) return;
  std::string keys;
  // The report gives the names of the keys, joined by "and", and not their values.
  for (const std::string& key : *secrets) keys += (keys.empty() ? "" : " and ") + key;
  report->Problem(settings + " holds a secret (" + keys + ") and other users can read it (mode " +
                      Mode(st.st_mode) + ")",
                  "chmod 600 " + settings);
}

// station.ini read as the station reads it: what would keep `run` from
// starting, and keys it would ignore.
StatusOr<Settings> CheckStationSettings(FileSystem& fs, const std::string& dir,
                                        const std::string& init_fix, DoctorReport* report) {
  const std::string settings = dir + "/" + kSettingsFile;
  // Loaded ahead of the tests because the result is returned whatever they find. The branches for
  // a missing and an unreadable file come before the one for a failed load, so that the fix fits
  // the cause.
  StatusOr<Settings> loaded = LoadSettings(fs, dir);
  if (!Exists(settings)) {
    report->Problem(settings + " is missing", init_fix);
  } else if (!AccessOk(settings, R_OK)) {
    // It is private when it holds a secret: its owner reads it.
    const std::string owner = OwnerOf(settings);
    report->Problem(
        settings + " is not readable for this user (owner " + owner + ")",
        "run doctor and the station as " + owner + " (sudo -u " + owner + " hollowstave ...)");
  } else if (!loaded.ok()) {
    report->Problem(loaded.status().message(),
                    "correct it in station.ini: hollowstave run refuses to start with it");
  } else {
    report->Ok(settings + " is in place");
  }
  CheckSettingsSecrets(fs, dir, report);
  // A file that cannot be read is a problem above already.
  const StatusOr<std::string> text = ReadSettingsText(fs, dir);
  for (const std::string& warning : UnknownSettingWarnings(text.ok() ? *text : std::string())) {
    report->Note(settings + ": " + warning);
  }
  return loaded;
}

void CheckFolders(const std::string& dir, const std::string& init_fix, DoctorReport* report) {
  for (const char* sub : {kLogFolder, kPackageFolder}) {
    const std::string path = dir + "/" + sub;
    // A plain file under the name counts as missing too. Creating files in the folder takes write
    // and search permission, which the next branch asks for.
    if (!IsDirectory(path)) {
      report->Problem(path + " is missing", init_fix);
    } else if (!AccessOk(path, W_OK | X_OK)) {
      report->Problem(path + " is not writable for this user", "chown -R the station's user " + path);
    } else {
      report->Ok(path + "/ is in place");
    }
  }
}

// What lies below log/ that this user cannot write: left by an earlier
// `sudo hollowstave run`, it keeps workers from writing their logs and
// result files there (the station then keeps them elsewhere, and warns).
void CheckLogAccess(const std::string& dir, DoctorReport* report) {
  namespace fs = std::filesystem;
  const std::string log = dir + "/" + kLogFolder;
  std::vector<std::string> refused;
  std::error_code error;
  // A folder that may not be read is not entered, but it is itself an entry and is judged like the
  // others. An error while walking, a missing log folder included, ends the loop quietly, and
  // whatever was gathered by then is still reported.
  for (fs::recursive_directory_iterator
           it(log, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    const bool folder = it->is_directory(error);
    // Pipes, sockets and links to nothing are passed over. An error from these type queries does
    // not end the walk, because increment sets the code anew before the loop tests it.
    if (!folder && !it->is_regular_file(error)) continue;
    if (!AccessOk(it->path(), folder ? W_OK | X_OK : W_OK)) refused.push_back(it->path());
  }
  if (refused.empty()) return;
  // Folders list their entries in no fixed order; sorting makes each run name the same path first.
  // It also puts a folder ahead of what lies in it.
  std::sort(refused.begin(), refused.end());
  struct stat st {};
  const std::string owner = ::stat(refused[0].c_str(), &st) == 0 ? UserName(st.st_uid) : "?";
  // The first path is named and the rest are counted: three refused entries give the first "and 2
  // more".
  const std::string more =
      refused.size() > 1 ? " and " + std::to_string(refused.size() - 1) + " more below " + log : "";
  // The colon after the user name makes chown set the group as well, to that user's login group.
  report->Problem(refused[0] + " is not writable for this user (owner " + owner + ")" + more +
                      ": workers cannot keep their logs and results there",
                  "sudo chown -R " + UserName(::geteuid()) + ": " + log);
}

void CheckWorkerLink(const std::string& dir, const std::string& init_fix, DoctorReport* report) {
  const std::string link = dir + "/" + kWorkerName;
  struct stat target {};
  // Exists does not follow the link while stat does, so a dangling link passes this test and is
  // caught by the next one.
  if (!Exists(link)) {
    report->Problem(link + " is missing: no worker to start", init_fix);
  } else if (::stat(link.c_str(), &target) != 0) {
    report->Problem(link + " points at nothing (" + Resolved(link) + ")",
                    init_fix + " (links the worker beside this program)");
  } else if (!S_ISREG(target.st_mode) || !AccessOk(link, X_OK)) {
    report->Problem(link + " is not an executable worker", init_fix);
  } else {
    report->Ok("worker link " + link + " -> " + Resolved(link));
    const std::string ours = Resolved(WorkerBesideProgram());
    // Both sides are resolved first, so two routes to the same file compare as equal. A different
    // worker is only a note, because the link itself works.
    if (Resolved(link) != ours) {
      report->Note("the station's worker is " + Resolved(link) + ", not the one beside this "
                   "program (" + ours + "); " + init_fix + " links that one");
    }
  }
}

}  // namespace

// Only a path that is not a folder ends the check early; otherwise each check runs even if the one
// before it found problems, so that one run shows as much as it can.
void CheckStationDirectory(FileSystem& fs, const std::string& dir, DoctorReport* report) {
  const std::string init_fix = "hollowstave init " + dir + " --caption TEXT --force";
  if (!IsDirectory(dir)) {
    report->Problem(dir + " is not a folder", "hollowstave init " + dir + " --caption TEXT");
    return;
  }
  CheckDirectoryAccess(dir, report);
  CheckWorkerSettings(fs, dir, init_fix, report);
  // Read once, as run reads it; the dashboard's check below takes it.
  const StatusOr<Settings> settings = CheckStationSettings(fs, dir, init_fix, report);
  CheckFolders(dir, init_fix, report);
  CheckLogAccess(dir, report);
  CheckWorkerLink(dir, init_fix, report);
  // CheckFolders has already reported a missing package folder; without this test CheckPackages
  // would add that no package is installed.
  if (IsDirectory(dir + "/" + kPackageFolder)) {
    CheckPackages(fs, dir, report);
    // Settings that failed to load were reported above, so what depends on them is left out here
    // and for the dashboard.
    if (settings.ok()) CheckPackageSignatures(fs, dir, *settings, report);
  }
  // A line's shared PostgreSQL database, once the station can be given
  // one, is checked here beside the local records file.
  CheckRecords(dir, report);

  // The dashboard is served only when asked for; only then must its
  // address be free.
  if (settings.ok()) CheckDashboard(*settings, report);
}

}  // namespace station
