// A FileSystem that refuses chosen calls as a read-only or failing disk
// would, for tests of what the station does then; every other call goes to
// the real one. One line per fault:
//   fs.Fail(Call::kRename, "/unzip/.add-");      // moving a new package in
//   fs.MakeReadOnly(dir);                       // every change below dir
#pragma once

#include <string>
#include <vector>

#include "station/common/file_system.h"

namespace station::testing {

class FaultyFileSystem : public FileSystem {
 public:
  enum class Call {
    kRead,
    kMakeDirectory,
    kWrite,
    kCreate,
    kLink,
    kRename,
    kExchange,
    kRemove,
    kLock
  };

  FaultyFileSystem() : FileSystem(platform::Env::Default()) {}

  // `call` fails with `reason` on every path that holds `path_part`. A
  // rename matches on the path it moves, a swap on either of its two.
  void Fail(Call call, std::string path_part, std::string reason = "Input/output error") {
    faults_.push_back({call, std::move(path_part), std::move(reason)});
  }
  // Every call that would change something at or below `prefix` fails as
  // on a read-only file system; reading goes on.
  void MakeReadOnly(const std::string& prefix) {
    for (Call call : {Call::kMakeDirectory, Call::kWrite, Call::kCreate, Call::kLink, Call::kRename,
                      Call::kExchange, Call::kRemove, Call::kLock}) {
      Fail(call, prefix, "Read-only file system");
    }
  }
  // How many calls were refused so far.
  int refused = 0;

  StatusOr<std::string> ReadFile(const std::string& path) override {
    if (const auto* f = Match(Call::kRead, path)) return Refuse("read", path, *f);
    return FileSystem::ReadFile(path);
  }
  Status MakeDirectory(const std::string& path) override {
    if (const auto* f = Match(Call::kMakeDirectory, path)) return Refuse("create folder", path, *f);
    return FileSystem::MakeDirectory(path);
  }
  StatusOr<std::string> MakeTempDirectory(const std::string& parent,
                                          const std::string& prefix) override {
    if (const auto* f = Match(Call::kMakeDirectory, parent + "/" + prefix)) {
      return Refuse("create a folder in", parent, *f);
    }
    return FileSystem::MakeTempDirectory(parent, prefix);
  }
  Status WriteFileWhole(const std::string& path, std::string_view data, unsigned mode) override {
    if (const auto* f = Match(Call::kWrite, path)) return Refuse("write", path, *f);
    return FileSystem::WriteFileWhole(path, data, mode);
  }
  bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value, unsigned create_permissions) override {
    if (Match(Call::kWrite, path) != nullptr) {
      ++refused;
      return false;
    }
    return FileSystem::WriteProfileString(path, section, key, value, create_permissions);
  }
  StatusOr<std::unique_ptr<NewFile>> CreateNewFile(const std::string& path) override {
    if (const auto* f = Match(Call::kCreate, path)) return Refuse("create", path, *f);
    return FileSystem::CreateNewFile(path);
  }
  Status MakeSymlink(const std::string& target, const std::string& path) override {
    if (const auto* f = Match(Call::kLink, path)) return Refuse("create the link", path, *f);
    return FileSystem::MakeSymlink(target, path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (const auto* f = Match(Call::kRename, from)) return Refuse("rename " + from + " to", to, *f);
    return FileSystem::Rename(from, to);
  }
  Status Exchange(const std::string& a, const std::string& b) override {
    const auto* f = Match(Call::kExchange, a);
    if (f == nullptr) f = Match(Call::kExchange, b);
    if (f != nullptr) return Refuse("swap " + a + " with", b, *f);
    return FileSystem::Exchange(a, b);
  }
  Status RemoveAll(const std::string& path) override {
    if (const auto* f = Match(Call::kRemove, path)) return Refuse("remove", path, *f);
    return FileSystem::RemoveAll(path);
  }
  StatusOr<std::unique_ptr<FileLock>> TryLock(const std::string& path, LockMode mode) override {
    if (const auto* f = Match(Call::kLock, path)) return Refuse("open", path, *f);
    return FileSystem::TryLock(path, mode);
  }

 private:
  struct Fault {
    Call call;
    std::string path_part;
    std::string reason;
  };
  const Fault* Match(Call call, const std::string& path) const {
    for (const Fault& f : faults_) {
      if (f.call == call && path.find(f.path_part) != std::string::npos) return &f;
    }
    return nullptr;
  }
  Status Refuse(const std::string& what, const std::string& path, const Fault& f) {
    ++refused;
    return Status::Error("cannot " + what + " " + path + ": " + f.reason);
  }

  std::vector<Fault> faults_;
};

}  // namespace station::testing
