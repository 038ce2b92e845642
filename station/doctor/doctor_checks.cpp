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
#include <fstream>
#include <map>
#include <set>

#include "fastboot/libusb_driver.h"
#include "platform/env.h"
#include "platform/runtime_dir.h"
#include "station/common/library_loader.h"
#include "station/common/settings.h"
#include "station/common/web_address.h"
#include "station/packages/packages.h"
#include "station/records/records.h"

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

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// How to install the rule: the copy installed beside this program, or the
// one in the source tree of a build.
std::string InstallRuleFix() {
  const std::string bin = ProgramDirectory();
  const std::string installed = bin + "/../lib/udev/rules.d/" + kRuleName;
  const bool beside = !bin.empty() && Exists(installed);
  const std::string source = beside ? Resolved(installed) : std::string("udev/") + kRuleName;
  return std::string(beside ? "" : "from the source tree, ") + "sudo install -m 0644 " + source +
         " /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger, "
         "then plug the terminals in again";
}

// The value of KEY="value" (or KEY=="value") on a rule line, or "".
std::string RuleValue(const std::string& line, const std::string& key) {
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ',' && line[at - 1] != '\t') continue;
    size_t i = at + key.size();
    while (i < line.size() && (line[i] == '=' || line[i] == ':' || line[i] == '+')) ++i;
    if (i >= line.size() || line[i] != '"') continue;
    const size_t end = line.find('"', i + 1);
    if (end == std::string::npos) return std::string();
    return line.substr(i + 1, end - i - 1);
  }
  return std::string();
}

bool AccessOk(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0; }

}  // namespace

bool DoctorReport::HasProblems() const {
  return std::any_of(findings_.begin(), findings_.end(),
                     [](const Finding& f) { return f.kind == Finding::kProblem; });
}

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

UdevRule CheckUdevRule(const std::string& root, DoctorReport* report) {
  // The file that udev reads for each name: the first folder holding it.
  std::map<std::string, std::string> effective;
  std::string looked;
  for (const char* dir : kRuleDirs) {
    const std::string folder = root + dir;
    looked += (looked.empty() ? "" : ", ") + folder;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) continue;
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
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
      if (found.path.empty() || name == kRuleName) {
        found.path = path;
        found.group = RuleValue(line, "GROUP");
      }
    }
  }
  if (found.path.empty()) {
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

void CheckUserInGroup(const UdevRule& rule, const std::string& user, DoctorReport* report) {
  if (rule.path.empty()) return;  // the rule's problem says it all
  const bool self = user.empty();
  const passwd* pw = self ? ::getpwuid(::geteuid()) : ::getpwnam(user.c_str());
  if (pw == nullptr && self) {
    report->Problem("this program's user (uid " + std::to_string(::geteuid()) +
                        ") is not in the user database",
                    "run doctor as the station's user, or name it with --user");
    return;
  }
  if (pw == nullptr) {
    report->Problem("user " + Quote(user) + " does not exist",
                    "install the package (it adds the user 'hollowstave'), or name an existing "
                    "user with --user");
    return;
  }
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
  if (pw->pw_uid == 0) {
    report->Ok("user root opens every device; no group needed");
    return;
  }
  const gid_t wanted = gr->gr_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    ::getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (std::find(groups.begin(), groups.end(), wanted) == groups.end()) {
    report->Problem("user " + name + " is not in group " + rule.group +
                        ", which the udev rule gives the terminals",
                    "sudo usermod -aG " + rule.group + " " + name +
                        ", then log in again (or restart the station's service)");
    return;
  }
  if (self && pw->pw_uid == ::geteuid()) {
    std::vector<gid_t> mine(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(mine.size()), mine.data());
    mine.resize(static_cast<size_t>(std::max(n, 0)));
    if (::getegid() != wanted && std::find(mine.begin(), mine.end(), wanted) == mine.end()) {
      report->Problem("user " + name + " was added to group " + rule.group +
                          " after this session started; its programs do not have it yet",
                      "log out and in again (or restart the station's service)");
      return;
    }
  }
  report->Ok("user " + name + " is in group " + rule.group);
}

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
    libusb_device* device = list[i];
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
      continue;
    }
    const bool fastboot = fastboot::FindFastbootInterface(*config, -1).has_value();
    libusb_free_config_descriptor(config);
    if (!fastboot) continue;
    ++fastboot_devices;
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", descriptor.idVendor, descriptor.idProduct);
    const std::string what = std::string("fastboot terminal ") + ids + " at " + node;
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result == LIBUSB_SUCCESS) {
      libusb_close(handle);
      report->Ok(what + " opens");
      continue;
    }
    if (result == LIBUSB_ERROR_ACCESS) {
      struct stat st {};
      std::string owner = "unknown owner";
      if (::stat(node, &st) == 0) {
        owner = "owner " + UserName(st.st_uid) + ", group " + GroupName(st.st_gid) + ", mode " +
                Mode(st.st_mode);
      }
      std::string fix;
      if (rule.path.empty()) {
        fix = InstallRuleFix();
      } else if (!rule.group.empty() && (::stat(node, &st) != 0 || GroupName(st.st_gid) != rule.group)) {
        fix = "the rule has not been applied to it: sudo udevadm control --reload-rules && sudo "
              "udevadm trigger, or plug it in again";
      } else {
        fix = "run the station as a user in group " +
              (rule.group.empty() ? std::string("plugdev") : rule.group) +
              " (sudo usermod -aG GROUP USER, then log in again)";
      }
      report->Problem(what + " cannot be opened: permission denied (" + owner + ")", fix);
      continue;
    }
    report->Problem(what + " cannot be opened: " + libusb_error_name(result),
                    result == LIBUSB_ERROR_BUSY
                        ? "another program holds it (an adb or fastboot server?): stop it"
                        : "plug it in again; try another cable or port");
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  if (count < 0) {
    report->Problem(std::string("cannot list USB devices: ") +
                        libusb_error_name(static_cast<int>(count)),
                    "check that /dev/bus/usb is readable");
  } else if (fastboot_devices == 0) {
    report->Note("no terminal in fastboot mode is connected; plug one in and run doctor again "
                 "to check that it opens");
  }
}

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
    while (!existing.empty() && !Exists(existing)) {
      const size_t slash = existing.rfind('/');
      existing = slash == std::string::npos ? "." : existing.substr(0, slash);
    }
    if (existing.empty()) existing = "/";
    if (AccessOk(existing, W_OK | X_OK)) {
      report->Ok(what + " is made (mode 0700) when first needed");
    } else {
      report->Problem(what + " cannot be made: " + existing + " is not writable for this user",
                      "set XDG_RUNTIME_DIR to a folder of this user");
    }
  }
}

void CheckInstalledWorker(DoctorReport* report) {
  const std::string bin = ProgramDirectory();
  const std::string worker = bin + "/Hollowstave_2";
  struct stat st {};
  if (!bin.empty() && ::stat(worker.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      AccessOk(worker, X_OK)) {
    report->Ok("worker " + worker + " is in place");
  } else {
    report->Problem("no executable worker beside this program (" + worker + ")",
                    "install the package again (or build the target Hollowstave_2)");
  }
}

namespace {

// Whether the dashboard's address can be bound now, as `run` would bind it.
void CheckDashboardAddress(const WebAddress& web, DoctorReport* report) {
  const std::string address = web.ToString();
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
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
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
void CheckDashboard(const std::string& dir, DoctorReport* report) {
  std::string error;
  const auto settings = LoadSettings(dir, &error);
  if (!settings) {
    report->Problem(error, "correct it in station.ini: hollowstave run refuses to start with it");
    return;
  }
  if (!settings->web) {
    report->Ok("no dashboard configured (no web= in station.ini)");
    return;
  }
  const std::string address = settings->web->ToString();
  if (Status access = CheckWebAccess(*settings->web, settings->web_token); !access.ok()) {
    report->Problem("dashboard address " + address + ": " + access.message(),
                    "set web_token=A-LONG-RANDOM-TEXT in [STATION] of station.ini, or listen on "
                    "127.0.0.1 only");
  }
  CheckDashboardAddress(*settings->web, report);
}

// The station's own open and check, read-only: what doctor says here is
// what `run` will find.
void CheckRecords(const std::string& dir, DoctorReport* report) {
  const std::string path = dir + "/" + kRecordsFile;
  if (!Exists(path)) {
    report->Ok("no records yet (" + path + " is made by the first run)");
    return;
  }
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

void CheckPackages(const std::string& dir, DoctorReport* report) {
  const std::vector<int> slots = InstalledSlots(dir);
  if (slots.empty()) {
    report->Problem("no package installed in " + dir + "/unzip",
                    "hollowstave package add " + dir + " FILE.zip");
    return;
  }
  CheckPackageSignatures(dir, slots, report);
  for (int slot : slots) {
    const std::string slot_name = "package in slot " + std::to_string(slot);
    const std::vector<std::string> problems =
        CheckPackageDescription(dir + "/unzip/" + std::to_string(slot));
    if (problems.empty()) {
      report->Ok(slot_name + " is complete");
      continue;
    }
    for (const std::string& problem : problems) {
      report->Problem(slot_name + ": " + problem,
                      "add a sound package in its place: hollowstave package add " + dir +
                          " FILE.zip --slot " + std::to_string(slot));
    }
  }
}

}  // namespace

void CheckStationDirectory(const std::string& dir, DoctorReport* report) {
  const std::string init_fix = "hollowstave init " + dir + " --caption TEXT --force";
  if (!IsDirectory(dir)) {
    report->Problem(dir + " is not a folder", "hollowstave init " + dir + " --caption TEXT");
    return;
  }
  struct stat st {};
  ::stat(dir.c_str(), &st);
  if (!AccessOk(dir, R_OK | W_OK | X_OK)) {
    report->Problem(dir + " is not writable for this user (owner " + UserName(st.st_uid) + ")",
                    "run the station as " + UserName(st.st_uid) + " (sudo -u " +
                        UserName(st.st_uid) + " hollowstave ...) or chown -R the folder");
  }

  // Whoever can write to these can swap the worker link or a package.
  for (const std::string& path : {dir, dir + "/unzip"}) {
    struct stat s {};
    if (::stat(path.c_str(), &s) == 0 && (s.st_mode & S_IWOTH) != 0) {
      report->Problem(path + " is writable by every user (mode " + Mode(s.st_mode) +
                          "): anyone could replace the worker or a package",
                      "chmod o-w " + path);
    }
  }

  auto env = platform::NewPosixEnv();
  const std::string para = dir + "/para.ini";
  if (!Exists(para)) {
    report->Problem(para + " is missing", init_fix);
  } else if (!AccessOk(para, R_OK)) {
    report->Problem(para + " is not readable for this user", "chmod a+r " + para);
  } else if (const std::string caption = env->GetProfileString(para, "PARA", "caption", "");
             caption.empty()) {
    report->Problem(para + " has no [PARA] caption: workers cannot find the station", init_fix);
  } else {
    report->Ok(para + " names the station \"" + caption + "\"");
  }

  const std::string settings = dir + "/station.ini";
  if (!Exists(settings)) {
    report->Problem(settings + " is missing", init_fix);
  } else if (!AccessOk(settings, R_OK)) {
    report->Problem(settings + " is not readable for this user", "chmod a+r " + settings);
  } else {
    report->Ok(settings + " is in place");
  }

  for (const char* sub : {"log", "unzip"}) {
    const std::string path = dir + "/" + sub;
    if (!IsDirectory(path)) {
      report->Problem(path + " is missing", init_fix);
    } else if (!AccessOk(path, W_OK | X_OK)) {
      report->Problem(path + " is not writable for this user", "chown -R the station's user " + path);
    } else {
      report->Ok(path + "/ is in place");
    }
  }

  const std::string link = dir + "/Hollowstave_2";
  struct stat target {};
  if (!Exists(link)) {
    report->Problem(link + " is missing: no worker to start", init_fix);
  } else if (::stat(link.c_str(), &target) != 0) {
    report->Problem(link + " points at nothing (" + Resolved(link) + ")",
                    init_fix + " (links the worker beside this program)");
  } else if (!S_ISREG(target.st_mode) || !AccessOk(link, X_OK)) {
    report->Problem(link + " is not an executable worker", init_fix);
  } else {
    report->Ok("worker link " + link + " -> " + Resolved(link));
    const std::string ours = Resolved(ProgramDirectory() + "/Hollowstave_2");
    if (Resolved(link) != ours) {
      report->Note("the station's worker is " + Resolved(link) + ", not the one beside this "
                   "program (" + ours + "); " + init_fix + " links that one");
    }
  }

  if (IsDirectory(dir + "/unzip")) CheckPackages(dir, report);
  // A line's shared PostgreSQL database, once the station can be given
  // one, is checked here beside the local records file.
  CheckRecords(dir, report);

  // The dashboard is served only when asked for; only then must its
  // address be free.
  CheckDashboard(dir, report);
}

}  // namespace station
