// A package description judged in three passes: the counts and the lengths
// of what the worker reads into fixed buffers (from the file itself), then
// the file records and the groups' file names (from what the worker's own
// loader made of it).
#include "station/packages/package_check.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/env.h"
#include "station/packages/packages.h"
#include "worker/package_rules.h"
#include "worker/worker_state.h"

namespace station {
namespace {

constexpr size_t kMaxProblems = 20;
constexpr size_t kProfileValueLimit = worker::kProfileBuffer - 1;  // what the worker reads
// A default no package file can hold: it tells a missing key from an empty one.
constexpr const char* kMissing = "\x01missing";
constexpr const char* kUnsafeText = "holds '*', '|' or a control character";

class DescriptionCheck {
 public:
  DescriptionCheck(FileSystem& fs, const std::string& package_dir)
      : fs_(fs),
        dir_(package_dir),
        ini_(package_dir + "/newconfig.ini"),
        // A fresh environment: a profile is parsed once per environment,
        // and this file is new (or replaced under the same name).
        env_(platform::NewPosixEnv()) {}

  std::vector<std::string> Run() {
    if (!HasDescription(fs_, dir_)) return {"no newconfig.ini at the top of the package"};
    const int groups = CheckCounts();
    CheckGroupKeys(groups);
    // The rest is judged on what the worker itself loads.
    auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env_.get());
    dlg->LoadPackageDescription(0, ini_);
    const worker::PackageDescription& package = dlg->Arr_Nlc[0];
    CheckFileRecords(package);
    CheckGroupFiles(package);
    if (more_ > 0) problems_.push_back("... and " + std::to_string(more_) + " more problems");
    return std::move(problems_);
  }

 private:
  void Problem(std::string text) {
    if (problems_.size() < kMaxProblems) {
      problems_.push_back(std::move(text));
    } else {
      ++more_;
    }
  }
  std::string Value(const std::string& section, const char* key) {
    return env_->GetProfileString(ini_, section, key, kMissing, size_t{1} << 20);
  }
  void CheckLength(const std::string& section, const char* key) {
    const std::string v = Value(section, key);
    if (v != kMissing && v.size() > kProfileValueLimit) {
      Problem("[" + section + "] " + key + " is longer than " + std::to_string(kProfileValueLimit) +
              " characters");
    }
  }
  // "[GROUPCOUNT] count is 0; a package holds 1 to 1000 groups".
  void CheckCount(const std::string& section, int count, int most, const char* holder,
                  const char* things) {
    if (count < 1 || count > most) {
      Problem("[" + section + "] count is " + std::to_string(count) + "; " + holder + " 1 to " +
              std::to_string(most) + " " + things);
    }
  }

  // The package's counts; the number of groups to look at.
  int CheckCounts() {
    const int groups = env_->GetProfileInt(ini_, "GROUPCOUNT", "count", -1);
    CheckCount("GROUPCOUNT", groups, worker::kMaxGroups, "a package holds", "groups");
    const int records = env_->GetProfileInt(ini_, "FILECOUNT", "count", 0);
    CheckCount("FILECOUNT", records, worker::kMaxFileRecords, "a package holds", "file records");
    return std::min(groups, worker::kMaxGroups);
  }

  void CheckGroupKeys(int groups) {
    for (int g = 0; g < groups; ++g) {
      const std::string section = "GROUP" + std::to_string(g);
      const int files = env_->GetProfileInt(ini_, section, "count", 0);
      CheckCount(section, files, worker::kMaxGroupFiles, "a group lists", "files");
      CheckLength(section, "ver");
      for (int f = 0; f < std::min(files, worker::kMaxGroupFiles); ++f) {
        CheckLength(section, ("FILE" + std::to_string(f)).c_str());
      }
    }
  }

  void CheckFileRecord(size_t i, const worker::PackageFile& file) {
    const std::string section = "FILE" + std::to_string(i);
    CheckLength(section, "fullname");
    CheckLength(section, "sector");
    const std::string quoted = "\"" + file.strFullName + "\"";
    if (Value(section, "fullname") == kMissing) {
      Problem("[" + section + "] has no fullname");
    } else if (!worker::IsListSafeText(file.strFullName)) {
      Problem("[" + section + "] fullname " + quoted + " " + kUnsafeText);
    } else if (!worker::IsSlotRelativePath(file.strFullName)) {
      Problem("[" + section + "] fullname " + quoted + " leaves the package folder");
    }
    if (Value(section, "sector") == kMissing || file.strSector.empty()) {
      Problem("[" + section + "] has no sector");
    } else if (!worker::IsListSafeText(file.strSector)) {
      Problem("[" + section + "] sector \"" + file.strSector + "\" " + kUnsafeText);
    }
  }

  void CheckFileRecords(const worker::PackageDescription& package) {
    for (size_t i = 0; i < package.Arr_File.size(); ++i) {
      CheckFileRecord(i, package.Arr_File[i]);
      records_.emplace(package.Arr_File[i].strFullName, i);  // the first wins, as in the worker
    }
  }

  void CheckGroupFile(const std::string& key, const std::string& name) {
    if (name.empty()) {
      Problem(key + " is missing or empty");
    } else if (!worker::IsListSafeText(name)) {
      Problem(key + " \"" + name + "\" " + kUnsafeText);
    } else if (records_.find(name) == records_.end()) {
      Problem(key + " \"" + name + "\" has no [FILEn] record");
    } else if (worker::IsSlotRelativePath(name) && images_seen_.insert(name).second &&
               fs_.KindOf(dir_ + "/" + platform::MapPath(name), Links::kNoFollow) !=
                   PathKind::kFile) {
      Problem(key + " \"" + name + "\": the image is not in the package");
    }
  }

  void CheckGroupFiles(const worker::PackageDescription& package) {
    for (size_t g = 0; g < package.Arr_Group.size(); ++g) {
      const worker::FileGroup& group = package.Arr_Group[g];
      for (size_t f = 0; f < group.strFile.size(); ++f) {
        CheckGroupFile("[GROUP" + std::to_string(g) + "] FILE" + std::to_string(f),
                       group.strFile[f]);
      }
    }
  }

  FileSystem& fs_;
  const std::string dir_;
  const std::string ini_;
  std::unique_ptr<platform::Env> env_;
  std::vector<std::string> problems_;
  size_t more_ = 0;
  std::unordered_map<std::string, size_t> records_;  // file record by fullname
  std::unordered_set<std::string> images_seen_;
};

}  // namespace

std::vector<std::string> CheckPackageDescription(FileSystem& fs, const std::string& package_dir) {
  return DescriptionCheck(fs, package_dir).Run();
}

}  // namespace station
