#include "station/packages/packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "platform/env.h"
#include "worker/package_listing.h"
#include "worker/package_rules.h"
#include "worker/worker_state.h"

namespace station {
namespace {

constexpr size_t kMaxProblems = 20;
constexpr size_t kProfileValueLimit = worker::kProfileBuffer - 1;  // what the worker reads
// A default no package file can hold: it tells a missing key from an empty one.
constexpr const char* kMissing = "\x01missing";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string LockPath(const std::string& station_dir) { return station_dir + "/packages.lock"; }
std::string UnzipDir(const std::string& station_dir) { return station_dir + "/unzip"; }
std::string SlotDir(const std::string& station_dir, int slot) {
  return UnzipDir(station_dir) + "/" + std::to_string(slot);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A fresh, private folder named `prefix` + random letters in `parent`.
std::string MakeTempDir(const std::string& parent, const std::string& prefix) {
  std::string path = parent + "/" + prefix + "XXXXXX";
  return ::mkdtemp(path.data()) ? path : std::string();
}

// Folders left by a change that was killed halfway; only ever removed under
// the exclusive lock, so no change in progress owns them.
void RemoveLeftovers(const std::string& unzip_dir) {
  DIR* dir = ::opendir(unzip_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(".add-") || name.starts_with(".old-")) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) RemoveTree(unzip_dir + "/" + name);
}

bool CheckStationDir(const std::string& station_dir, std::string* error) {
  if (!IsStationDirectory(station_dir)) {
    *error = station_dir + " is not a station directory (hollowstave init makes one)";
    return false;
  }
  return true;
}

std::string ZipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// One entry as it will be written: its path below the package folder
// (slashes only, no trailing slash) and whether it is a folder.
struct Entry {
  zip_uint64_t index;
  std::string path;
  bool directory;
  uint64_t size;
};

// Checks an entry's name and kind. Returns the problem, or empty.
std::string InspectEntry(zip_t* za, zip_uint64_t index, const zip_stat_t& st, Entry* entry) {
  std::string name = UnpackedPath(st.name, &entry->directory);
  entry->index = index;
  if (!worker::IsSlotRelativePath(name)) return "leaves the package folder";

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = (attributes >> 16) & S_IFMT;
    if (type == S_IFLNK) return "is a symbolic link";
    if (type == S_IFDIR) {
      entry->directory = true;
    } else if (type != 0 && type != S_IFREG) {
      return "is not a regular file";
    }
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return "is encrypted";
  }
  if (!(st.valid & ZIP_STAT_SIZE)) return "has no size";
  entry->size = entry->directory ? 0 : st.size;
  entry->path = std::move(name);
  return std::string();
}

// The whole of a small entry, for a check that reads it before unpacking.
StatusOr<std::string> ReadSmallEntry(zip_t* za, const Entry& entry, size_t max_bytes) {
  if (entry.size > max_bytes) {
    return Status::Error("entry '" + entry.path + "' is larger than " +
                         std::to_string(max_bytes) + " bytes");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, entry.index, 0));
  if (!zf) return Status::Error("entry '" + entry.path + "': " + zip_strerror(za));
  // One byte more than claimed, so that a header that lies shows.
  std::string bytes(static_cast<size_t>(entry.size) + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const zip_int64_t n = zip_fread(zf.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) return Status::Error("entry '" + entry.path + "': " + zip_file_strerror(zf.get()));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != entry.size) {
    return Status::Error("entry '" + entry.path + "' unpacks to other than the " +
                         std::to_string(entry.size) + " bytes its header claims");
  }
  bytes.resize(have);
  return bytes;
}

// Creates every folder of `relative` below `root` (the last part included
// when `last_too`).
bool MakeParents(const std::string& root, const std::string& relative, bool last_too,
                 std::string* error) {
  size_t pos = 0;
  while (true) {
    const size_t slash = relative.find('/', pos);
    if (slash == std::string::npos && !last_too) return true;
    const std::string part = relative.substr(0, slash);
    const std::string path = root + "/" + part;
    if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && IsDirectory(path))) {
      *error = "entry '" + relative + "': " + Errno("cannot create folder " + part);
      return false;
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}

}  // namespace

std::string UnpackedPath(std::string name, bool* directory) {
  for (char& c : name) {
    if (c == '\\') c = '/';  // zips made on Windows may use either
  }
  *directory = !name.empty() && name.back() == '/';
  if (*directory) name.pop_back();
  return name;
}

std::unique_ptr<PackageLock> PackageLock::TryExclusive(const std::string& station_dir,
                                                       std::string* error) {
  const std::string path = LockPath(station_dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = Errno("cannot open " + path);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    *error = held ? "a worker is running (" + path +
                        " is held); packages change only while no worker runs"
                  : Errno("cannot lock " + path);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<PackageLock>(new PackageLock(fd));
}

PackageLock::~PackageLock() { ::close(fd_); }

bool TouchPackageLock(const std::string& station_dir, std::string* error) {
  const std::string path = LockPath(station_dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = Errno("cannot create " + path);
    return false;
  }
  ::close(fd);
  return true;
}

bool UnpackPackageZip(const std::string& zip_path, const std::string& dest, uint64_t max_bytes,
                      std::string* error, UnpackObserver* observer) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS,
                                                &code));
  if (!za) {
    // libzip's own text for this one ("File already exists") misleads.
    *error = "cannot open " + zip_path + " as a zip: " +
             (code == ZIP_ER_EXISTS ? "two entries have the same name" : ZipError(code));
    return false;
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count > kMaxZipEntries) {
    *error = "the zip holds " + std::to_string(count) + " entries, more than " +
             std::to_string(kMaxZipEntries);
    return false;
  }

  // Every entry is judged before the first byte is written.
  std::vector<Entry> entries;
  uint64_t claimed = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      *error = "entry " + std::to_string(i) + ": " + zip_strerror(za.get());
      return false;
    }
    Entry entry;
    if (std::string problem = InspectEntry(za.get(), static_cast<zip_uint64_t>(i), st, &entry);
        !problem.empty()) {
      *error = "entry '" + std::string(st.name) + "' " + problem;
      return false;
    }
    claimed += entry.size;
    if (claimed > max_bytes) {
      *error = "the package unpacks to more than the limit of " + std::to_string(max_bytes) +
               " bytes";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  if (observer != nullptr) {
    std::vector<UnpackObserver::File> files;
    for (const Entry& entry : entries) {
      if (!entry.directory) files.push_back({entry.path, entry.size});
    }
    auto read = [&](const std::string& path, size_t max_bytes) -> StatusOr<std::string> {
      for (const Entry& entry : entries) {
        if (entry.path == path && !entry.directory) return ReadSmallEntry(za.get(), entry, max_bytes);
      }
      return Status::Error("the zip holds no file '" + path + "'");
    };
    if (Status planned = observer->Plan(files, read); !planned.ok()) {
      *error = planned.message();
      return false;
    }
  }

  // The bytes actually produced are counted, not the headers' claims: a
  // header may lie.
  uint64_t total = 0;
  std::vector<char> buffer(1 << 16);
  for (const Entry& entry : entries) {
    if (!MakeParents(dest, entry.path, entry.directory, error)) return false;
    if (entry.directory) continue;
    const std::string path = dest + "/" + entry.path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = "entry '" + entry.path + "': " +
               (errno == EEXIST ? std::string("appears twice") : Errno("cannot create it"));
      return false;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), entry.index, 0));
    if (!zf) {
      ::close(fd);
      *error = "entry '" + entry.path + "': " + zip_strerror(za.get());
      return false;
    }
    uint64_t written = 0;
    std::string failure;
    if (observer != nullptr) observer->Begin(entry.path);
    while (failure.empty()) {
      const zip_int64_t n = zip_fread(zf.get(), buffer.data(), buffer.size());
      if (n < 0) {
        failure = zip_file_strerror(zf.get());
        break;
      }
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      total += static_cast<uint64_t>(n);
      if (written > entry.size) {
        failure = "unpacks to more than its header claims (" + std::to_string(entry.size) +
                  " bytes)";
      } else if (total > max_bytes) {
        failure = "the package unpacks to more than the limit of " + std::to_string(max_bytes) +
                  " bytes";
      } else if (::write(fd, buffer.data(), static_cast<size_t>(n)) != n) {
        failure = Errno("cannot write it");
      } else if (observer != nullptr) {
        observer->Data(buffer.data(), static_cast<size_t>(n));
      }
    }
    if (failure.empty() && written != entry.size) {
      failure = "unpacks to " + std::to_string(written) + " bytes, not the " +
                std::to_string(entry.size) + " its header claims";
    }
    if (failure.empty() && observer != nullptr) failure = observer->End().message();
    // Only a package whose every byte reached the disk is moved into place.
    if (failure.empty() && ::fdatasync(fd) != 0) failure = Errno("cannot write it");
    if (::close(fd) != 0 && failure.empty()) failure = Errno("cannot write it");
    if (!failure.empty()) {
      *error = "entry '" + entry.path + "': " + failure;
      return false;
    }
  }
  return true;
}

std::vector<std::string> CheckPackageDescription(const std::string& package_dir) {
  std::vector<std::string> problems;
  size_t more = 0;
  auto problem = [&](std::string text) {
    if (problems.size() < kMaxProblems) {
      problems.push_back(std::move(text));
    } else {
      ++more;
    }
  };
  const std::string ini = package_dir + "/newconfig.ini";
  if (!IsRegularFile(ini)) return {"no newconfig.ini at the top of the package"};

  // A fresh environment: a profile is parsed once per environment, and this
  // file is new.
  auto env = platform::NewPosixEnv();
  auto value = [&](const std::string& section, const char* key) {
    return env->GetProfileString(ini, section, key, kMissing, size_t{1} << 20);
  };
  auto check_length = [&](const std::string& section, const char* key) {
    const std::string v = value(section, key);
    if (v != kMissing && v.size() > kProfileValueLimit) {
      problem("[" + section + "] " + key + " is longer than " +
              std::to_string(kProfileValueLimit) + " characters");
    }
  };

  const int groups = env->GetProfileInt(ini, "GROUPCOUNT", "count", -1);
  if (groups < 1 || groups > worker::kMaxGroups) {
    problem("[GROUPCOUNT] count is " + std::to_string(groups) + "; a package holds 1 to " +
            std::to_string(worker::kMaxGroups) + " groups");
  }
  const int records = env->GetProfileInt(ini, "FILECOUNT", "count", 0);
  if (records < 1 || records > worker::kMaxFileRecords) {
    problem("[FILECOUNT] count is " + std::to_string(records) + "; a package holds 1 to " +
            std::to_string(worker::kMaxFileRecords) + " file records");
  }
  for (int g = 0; g < std::min(groups, worker::kMaxGroups); ++g) {
    const std::string section = "GROUP" + std::to_string(g);
    const int files = env->GetProfileInt(ini, section, "count", 0);
    if (files < 1 || files > worker::kMaxGroupFiles) {
      problem("[" + section + "] count is " + std::to_string(files) + "; a group lists 1 to " +
              std::to_string(worker::kMaxGroupFiles) + " files");
    }
    check_length(section, "ver");
    for (int f = 0; f < std::min(files, worker::kMaxGroupFiles); ++f) {
      check_length(section, ("FILE" + std::to_string(f)).c_str());
    }
  }

  // The rest is judged on what the worker itself loads.
  auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env.get());
  dlg->LoadPackageDescription(0, ini);
  const worker::PackageDescription& package = dlg->Arr_Nlc[0];

  std::unordered_map<std::string, size_t> records_by_name;  // first record wins, as in the worker
  for (size_t i = 0; i < package.Arr_File.size(); ++i) {
    const worker::PackageFile& file = package.Arr_File[i];
    const std::string section = "FILE" + std::to_string(i);
    check_length(section, "fullname");
    check_length(section, "sector");
    if (value(section, "fullname") == kMissing) {
      problem("[" + section + "] has no fullname");
    } else if (!worker::IsListSafeText(file.strFullName)) {
      problem("[" + section + "] fullname \"" + file.strFullName +
              "\" holds '*', '|' or a control character");
    } else if (!worker::IsSlotRelativePath(file.strFullName)) {
      problem("[" + section + "] fullname \"" + file.strFullName +
              "\" leaves the package folder");
    }
    if (value(section, "sector") == kMissing || file.strSector.empty()) {
      problem("[" + section + "] has no sector");
    } else if (!worker::IsListSafeText(file.strSector)) {
      problem("[" + section + "] sector \"" + file.strSector +
              "\" holds '*', '|' or a control character");
    }
    records_by_name.emplace(file.strFullName, i);
  }

  std::unordered_set<std::string> images_seen;
  for (size_t g = 0; g < package.Arr_Group.size(); ++g) {
    const worker::FileGroup& group = package.Arr_Group[g];
    const std::string where = "[GROUP" + std::to_string(g) + "] FILE";
    for (size_t f = 0; f < group.strFile.size(); ++f) {
      const std::string& name = group.strFile[f];
      const std::string key = where + std::to_string(f);
      if (name.empty()) {
        problem(key + " is missing or empty");
      } else if (!worker::IsListSafeText(name)) {
        problem(key + " \"" + name + "\" holds '*', '|' or a control character");
      } else if (records_by_name.find(name) == records_by_name.end()) {
        problem(key + " \"" + name + "\" has no [FILEn] record");
      } else if (worker::IsSlotRelativePath(name) && images_seen.insert(name).second &&
                 !IsRegularFile(package_dir + "/" + platform::MapPath(name))) {
        problem(key + " \"" + name + "\": the image is not in the package");
      }
    }
  }
  if (more > 0) problems.push_back("... and " + std::to_string(more) + " more problems");
  return problems;
}

bool IsStationDirectory(const std::string& station_dir) {
  return IsRegularFile(station_dir + "/para.ini") && IsDirectory(UnzipDir(station_dir));
}

std::vector<int> InstalledSlots(const std::string& station_dir) {
  std::vector<int> slots;
  for (int slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (IsDirectory(SlotDir(station_dir, slot))) slots.push_back(slot);
  }
  return slots;
}

bool AddPackage(const std::string& station_dir, const std::string& zip_path, int slot,
                uint64_t max_bytes, AddResult* result, std::string* error) {
  if (!CheckStationDir(station_dir, error)) return false;
  if (!IsRegularFile(zip_path)) {
    *error = zip_path + " is not a file";
    return false;
  }
  auto lock = PackageLock::TryExclusive(station_dir, error);
  if (!lock) return false;
  const std::string unzip = UnzipDir(station_dir);
  RemoveLeftovers(unzip);
  const StatusOr<signing::TrustPolicy> policy = LoadTrustPolicy(station_dir);
  if (!policy.ok()) {
    *error = policy.status().message();
    return false;
  }

  if (slot < 0) {
    for (int s = 1; s <= kLastSlot && slot < 0; ++s) {
      if (!IsDirectory(SlotDir(station_dir, s))) slot = s;
    }
    if (slot < 0) {
      *error = "every numbered slot (1.." + std::to_string(kLastSlot) + ") holds a package";
      return false;
    }
  }
  const std::string target = SlotDir(station_dir, slot);
  const std::string staging = MakeTempDir(unzip, ".add-" + std::to_string(slot) + "-");
  if (staging.empty()) {
    *error = Errno("cannot create a folder in " + unzip);
    return false;
  }
  std::string unpack_error;
  PackageSignatureCheck signature_check(*policy);
  if (!UnpackPackageZip(zip_path, staging, max_bytes, &unpack_error, &signature_check)) {
    RemoveTree(staging);
    *error = zip_path + ": " + unpack_error;
    return false;
  }
  const std::vector<std::string> problems = CheckPackageDescription(staging);
  if (!problems.empty()) {
    RemoveTree(staging);
    *error = zip_path + ": the package description is not usable:";
    for (const std::string& p : problems) *error += "\n  " + p;
    return false;
  }
  ::chmod(staging.c_str(), 0755);

  if (const auto& verified = signature_check.verified()) {
    result->signature = {InstalledSignature::kTrusted, signing::KeyIdText(verified->signer.key.id),
                         verified->signer.name, verified->signature.trusted_comment, ""};
  }
  result->slot = slot;
  result->replaced = IsDirectory(target);
  if (!result->replaced) {
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      *error = Errno("cannot move the package into " + target);
      RemoveTree(staging);
      return false;
    }
  } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(),
                         RENAME_EXCHANGE) != 0) {
    // A file system without an atomic exchange: the old slot moves aside,
    // the new one in, and the old one comes back if that fails.
    const std::string aside = MakeTempDir(unzip, ".old-" + std::to_string(slot) + "-");
    if (aside.empty() || ::rename(target.c_str(), aside.c_str()) != 0) {
      *error = Errno("cannot move the old package of slot " + std::to_string(slot) + " aside");
      RemoveTree(staging);
      if (!aside.empty()) ::rmdir(aside.c_str());
      return false;
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      *error = Errno("cannot move the package into " + target);
      ::rename(aside.c_str(), target.c_str());
      RemoveTree(staging);
      return false;
    }
    RemoveTree(aside);
  } else {
    RemoveTree(staging);  // it holds the old package now
  }
  SyncDirectory(unzip);
  return true;
}

bool RemovePackage(const std::string& station_dir, int slot, std::string* error) {
  if (!CheckStationDir(station_dir, error)) return false;
  auto lock = PackageLock::TryExclusive(station_dir, error);
  if (!lock) return false;
  const std::string unzip = UnzipDir(station_dir);
  RemoveLeftovers(unzip);
  const std::string target = SlotDir(station_dir, slot);
  if (!IsDirectory(target)) {
    *error = "slot " + std::to_string(slot) + " holds no package";
    return false;
  }
  // Out of the slot's name first, so that a removal cut short never leaves a
  // half-deleted package where a worker would load it.
  const std::string aside = MakeTempDir(unzip, ".old-" + std::to_string(slot) + "-");
  if (aside.empty() || ::rename(target.c_str(), aside.c_str()) != 0) {
    *error = Errno("cannot remove " + target);
    if (!aside.empty()) ::rmdir(aside.c_str());
    return false;
  }
  SyncDirectory(unzip);
  RemoveTree(aside);
  return true;
}

std::string ListPackages(const std::string& station_dir) {
  const std::vector<int> slots = InstalledSlots(station_dir);
  if (slots.empty()) return "no packages installed\n";
  auto env = platform::NewPosixEnv();
  auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env.get());
  for (int slot : slots) {
    dlg->LoadPackageDescription(slot, SlotDir(station_dir, slot) + "/newconfig.ini");
  }
  return worker::FormatPackageTable(dlg->Arr_Nlc);
}

}  // namespace station
