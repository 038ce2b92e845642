// doctor/: the checks of `hollowstave doctor`, what a technician would
// otherwise debug by hand before a station can flash (USB permissions, the
// station directory, its settings, packages and records, the socket
// folders, the dashboard's address). Each check adds findings to a report;
// a problem carries what to do about it. Where the station has a rule (its
// settings, the package checks, the records' open), doctor asks that rule
// rather than judging again. It may include common/, packages/, records/,
// detect/, run/, view/, web/ and the platform; only cli/ includes it.
#pragma once

#include <string>
#include <vector>

#include "station/common/file_system.h"

namespace station {

struct Finding {
  enum Kind { kOk, kNote, kProblem };
  Kind kind;
  std::string text;
  std::string fix;  // problems only
};

class DoctorReport {
 public:
  void Ok(std::string text) { findings_.push_back({Finding::kOk, std::move(text), {}}); }
  // Something worth knowing that does not keep a run from working.
  void Note(std::string text) { findings_.push_back({Finding::kNote, std::move(text), {}}); }
  void Problem(std::string text, std::string fix) {
    findings_.push_back({Finding::kProblem, std::move(text), std::move(fix)});
  }

  const std::vector<Finding>& findings() const { return findings_; }
  bool HasProblems() const;
  // One line per finding: "ok: ...", "note: ...", "problem: ... — fix: ...".
  std::string Format() const;

 private:
  std::vector<Finding> findings_;
};

// The udev rule found for the fastboot interface, and the group it grants.
struct UdevRule {
  std::string path;   // empty: no rule found
  std::string group;  // empty: the rule names no group
};

// Looks for a udev rule that matches the fastboot interface in the rule
// folders below `root` ("" is the system's root), as udev reads them: a file
// in /etc/udev/rules.d hides one of the same name in the library folders.
UdevRule CheckUdevRule(const std::string& root, DoctorReport* report);

// Whether `user` ("" for the user running this program) is in the rule's
// group, as a new login and as this very process.
void CheckUserInGroup(const UdevRule& rule, const std::string& user, DoctorReport* report);

// Every attached USB device with a fastboot interface, opened through libusb.
void CheckFastbootDevices(const UdevRule& rule, DoctorReport* report);

// The station and device socket folders of this process's environment.
void CheckRuntimeFolders(DoctorReport* report);

// The worker beside this program.
void CheckInstalledWorker(DoctorReport* report);

// The station directory: layout and permissions, the worker link, each
// package's description, the records database and the dashboard address.
void CheckStationDirectory(FileSystem& fs, const std::string& dir, DoctorReport* report);

}  // namespace station
