// The real calls of the station's file seam: POSIX, on the Env where it has
// the call.
#include "station/common/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/whole_file.h"

namespace station {
namespace {

// "cannot <what> <path>: <errno's text>"; errno is read first.
Status Failure(const std::string& what, const std::string& path, int error = errno) {
  return Status::Error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// By text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the regular file open as `fd` into `text`; 0 or the errno.
int ReadAll(int fd, std::string* text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // Checked before the first read, so that a FIFO or a device is turned away with EINVAL instead
  // of being read.
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return 0;
    // An interrupted read passes both this test and the next one, and the loop simply reads again.
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) text->append(buffer, static_cast<size_t>(n));
  }
}

// Owns a descriptor open for writing. Close() reports the result of closing; the destructor is the
// silent way out for a caller that gives up before it.
class PosixNewFile : public NewFile {
 public:
  PosixNewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixNewFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so ENOSPC stands in for the reason.
      if (n <= 0) return Failure("write", path_, n < 0 ? errno : ENOSPC);
      // write may take fewer bytes than it was offered; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  Status Close() override {
    // A late write error shows only at close.
    if (::close(std::exchange(fd_, -1)) != 0) return Failure("write", path_);
    return Status::Ok();
  }

 private:
  // -1 once Close() has run, even if close failed, so that the destructor does not close the same
  // number again when it may already belong to another file.
  int fd_;
  std::string path_;
};

// Owns a descriptor that already carries the flock. The lock belongs to the open file description,
// so closing here releases it only when no child still holds an inherited copy.
class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }
  int descriptor() const override { return fd_; }

 private:
  int fd_;
};

// Flushes the folder that holds `path`, after a file was made or renamed in it.
void SyncParent(platform::Env& env, const std::string& path) {
  const std::string parent = ParentOf(path);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  // Kept before close, which may change errno; it is used only when the open or the fsync failed.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!synced) {
    env.OutputDebugString("hollowstave: cannot flush folder " + parent + ": " +
                          std::strerror(error) + "; the change stands until a power cut");
  }
}

}  // namespace

FileSystem& FileSystem::Default() {
  static FileSystem* fs = new FileSystem(platform::Env::Default());  // usable until exit
  return *fs;
}

PathKind FileSystem::KindOf(const std::string& path, Links links) {
  struct stat st {};
  const int rc = links == Links::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // Every failure of the call counts as kMissing, not just a path that does not exist.
  if (rc != 0) return PathKind::kMissing;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  // Reached only through lstat, since stat reports what the link leads to.
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  return PathKind::kOther;
}

StatusOr<std::string> FileSystem::ReadFile(const std::string& path) {
  // Non-blocking, so that a FIFO where a file belongs cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failure("read", path);
  std::string text;
  const int error = ReadAll(fd, &text);
  ::close(fd);
  if (error != 0) return Failure("read", path, error);
  return text;
}

StatusOr<std::vector<std::string>> FileSystem::ListDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Failure("list", path);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

Status FileSystem::MakeDirectory(const std::string& path) {
  if (CreateDirectory(path)) return Status::Ok();
  // Kept before KindOf, whose own stat call may overwrite errno.
  const int error = errno;
  // EEXIST says only that something has the name. Links are followed, so a link to a folder passes
  // as a folder, while a file or a dangling link is a failure.
  if (error == EEXIST && KindOf(path, Links::kFollow) == PathKind::kDirectory) return Status::Ok();
  return Failure("create folder", path, error);
}

StatusOr<std::string> FileSystem::MakeTempDirectory(const std::string& parent,
                                                    const std::string& prefix) {
  std::string path = parent + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen characters over the six X's in place, so afterwards `path` holds the
  // real name.
  if (::mkdtemp(path.data()) == nullptr) return Failure("create a folder in", parent);
  return path;
}

Status FileSystem::SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return Status::Ok();
  return Failure("set the mode of", path);
}

Status FileSystem::WriteFileWhole(const std::string& path, std::string_view data, unsigned mode) {
  if (platform::WriteFileWhole(path, data, mode)) return Status::Ok();
  return Failure("write", path);
}

Status FileSystem::RewriteFile(const std::string& path, std::string_view data,
                               unsigned new_file_mode) {
  struct stat st {};
  // lstat, so a link at `path` does not lend its target's mode; it is treated like a missing file
  // and new_file_mode applies.
  const bool exists = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600.
  const unsigned mode = exists ? st.st_mode & 07777 : new_file_mode;
  // Goes through the virtual call, so a derived class that makes WriteFileWhole fail makes this
  // fail too.
  return WriteFileWhole(path, data, mode);
}

StatusOr<std::unique_ptr<NewFile>> FileSystem::CreateNewFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Failure("create", path);
  return std::unique_ptr<NewFile>(std::make_unique<PosixNewFile>(fd, path));
}

Status FileSystem::AppendSynced(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failure("append to", path);
  struct stat st {};
  // The size before the first write is the length to which a failed write or flush cuts the file
  // back.
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  std::string_view left = data;
  while (error == 0 && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
    } else {
      error = n < 0 ? errno : ENOSPC;  // a write that takes nothing: the disk is full
    }
  }
  // Runs only when all of `data` was taken. A failed flush counts like a failed write, and the
  // appended bytes are cut off again.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error != 0 && ::ftruncate(fd, st.st_size) == 0) ::fsync(fd);
  ::close(fd);
  if (error != 0) return Failure("append to", path, error);
  // Size 0 stands for a file just created, whose name in the folder needs a flush of its own. A
  // file that was there but empty gets the same flush, which does no harm.
  if (st.st_size == 0) SyncParent(*this, path);
  return Status::Ok();
}

Status FileSystem::MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) == 0) return Status::Ok();
  return Failure("create the link", path);
}

Status FileSystem::SyncFileSystem(const std::string& path) {
  // syncfs takes any descriptor on the file system, so `path` may be a folder or a file.
  // Non-blocking for the same reason as in ReadFile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failure("flush the files below", path);
  const int error = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return Failure("flush the files below", path, error);
  return Status::Ok();
}

Status FileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Failure("rename " + from + " to", to);
  SyncParent(*this, to);
  return Status::Ok();
}

Status FileSystem::Exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return Failure("swap " + a + " with", b);
  }
  SyncParent(*this, b);
  return Status::Ok();
}

Status FileSystem::RemoveAll(const std::string& path) {
  std::error_code error;
  // The overload with an error code reports a failure there instead of throwing, and a path that
  // does not exist is no error to it.
  std::filesystem::remove_all(path, error);
  if (!error) return Status::Ok();
  return Status::Error("cannot remove " + path + ": " + error.message());
}

namespace {

// RemoveSome's step: removes entries below and at `path` while `*left` lasts.
// Reads no more names of a folder than it may remove, so a folder of a
// million files costs no more per call than one of ten.
Status RemoveWithin(const std::string& path, int* left) {
  struct stat st {};
  // An entry that has vanished since it was listed is success and costs nothing of the budget.
  // lstat keeps a link to a folder from being entered; it goes to unlink below.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status::Ok() : Failure("remove", path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failure("remove", path);
    --*left;
    return Status::Ok();
  }
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return Failure("open", path);
  std::vector<std::string> names;
  // Each entry removed costs one, so more names than *left could not be used in this call.
  while (static_cast<int>(names.size()) < *left) {
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  // The folder was closed before this descent, so the recursion holds no folder open, however deep
  // the tree is.
  for (const std::string& name : names) {
    if (*left <= 0) return Status::Ok();
    if (Status s = RemoveWithin(path + "/" + name, left); !s.ok()) return s;
  }
  // The folder itself costs one too; with nothing left it stays for the next call, even if it is
  // empty by now.
  if (*left <= 0) return Status::Ok();
  if (::rmdir(path.c_str()) == 0) {
    // A folder that still has entries, such as files added since the listing, is not a failure: it
    // is left for a later call.
    --*left;
  } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    return Failure("remove", path);
  }
  return Status::Ok();
}

// Locks the open `fd` (taking it over) as TryLock says.
StatusOr<std::unique_ptr<FileLock>> LockOpen(int fd, const std::string& path, LockMode mode) {
  // The callers pass the result of open straight in, so errno is still the one open set.
  if (fd < 0) return Failure("open", path);
  const int operation = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  if (::flock(fd, operation | LOCK_NB) != 0) {
    // Kept before close, which may change errno and so turn a lock held elsewhere into a failure.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return Failure("lock", path, error);
  }
  return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd));
}

}  // namespace

// Success with false means call again. For a folder of three files and a budget of 2, the first
// call removes two files and returns false; the second removes the last file and then the folder,
// and returns true.
StatusOr<bool> FileSystem::RemoveSome(const std::string& path, int budget) {
  int left = budget;
  if (Status s = RemoveWithin(path, &left); !s.ok()) return s;
  // Asks without following links, so a dangling link still at `path` does not pass for an empty
  // place.
  return KindOf(path, Links::kNoFollow) == PathKind::kMissing;
}

StatusOr<std::unique_ptr<FileLock>> FileSystem::TryLock(const std::string& path, LockMode mode) {
  // The file is only something to lock: nothing is written to it, and it stays when the lock is
  // released.
  return LockOpen(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644), path, mode);
}

StatusOr<std::unique_ptr<FileLock>> FileSystem::TryLockFolder(const std::string& path,
                                                              LockMode mode) {
  // A link at `path` is refused rather than followed. Reading access is enough, as flock does not
  // depend on the mode in which the descriptor was opened.
  return LockOpen(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path,
                  mode);
}

}  // namespace station
