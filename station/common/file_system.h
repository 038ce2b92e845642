// FileSystem: the station's file work (folders, whole files, renames, links,
// listings, file locks) through the project's Env seam. It is an Env: the
// profile calls and CreateDirectory go to the Env it wraps, and it adds the
// few calls the station needs beyond those. The real work of each call is
// here; a test derives and overrides the one call it wants to fail
// (common/testing/faulty_file_system.h), so a folder that cannot be made or
// a rename the disk refuses is tested without root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "station/common/status.h"

namespace station {

enum class PathKind { kMissing, kFile, kDirectory, kLink, kOther };
enum class Links { kFollow, kNoFollow };
enum class LockMode { kShared, kExclusive };

// A file created new and written from its start. Its bytes are on the disk
// once a SyncFileSystem after Close() has said so: many files written
// together share one flush.
class NewFile {
 public:
  virtual ~NewFile() = default;
  // Writes all of `data` at the end.
  virtual Status Append(std::string_view data) = 0;
  // Closes the file; the first failure (of a write or of the close) if any.
  // Called once.
  virtual Status Close() = 0;
};

// An advisory lock on a file, held until destruction.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // The locked descriptor, for a child process to inherit (the lock then
  // lasts while either holds it); -1 when there is none.
  virtual int descriptor() const { return -1; }
};

class FileSystem : public platform::EnvWrapper {
 public:
  // Over `target`, not owned.
  explicit FileSystem(platform::Env* target) : EnvWrapper(target) {}
  // The process's own, over platform::Env::Default(). Never destroyed.
  static FileSystem& Default();

  // Every failure below reads "cannot <do what> <path>: <reason>".

  // What stands at `path`: with kNoFollow a symbolic link is kLink; with
  // kFollow it is what the link leads to, kMissing when that is nothing.
  virtual PathKind KindOf(const std::string& path, Links links);
  // The whole of the file at `path`.
  virtual StatusOr<std::string> ReadFile(const std::string& path);
  // The names in the folder `path` ("." and ".." left out), unsorted.
  virtual StatusOr<std::vector<std::string>> ListDirectory(const std::string& path);

  // Creates one folder level through the Env; a folder already there is
  // success, anything else there a failure.
  virtual Status MakeDirectory(const std::string& path);
  // A new, private (0700) folder named `prefix` and six random characters
  // in `parent`; its path.
  virtual StatusOr<std::string> MakeTempDirectory(const std::string& parent,
                                                  const std::string& prefix);
  virtual Status SetMode(const std::string& path, unsigned mode);
  // Replaces `path` with `data` whole or not at all (written beside it,
  // flushed and renamed over it); a new file gets `mode`.
  virtual Status WriteFileWhole(const std::string& path, std::string_view data, unsigned mode);
  // The same, keeping the mode of the file it replaces (a person may have
  // chosen it); a new file gets `new_file_mode`.
  Status RewriteFile(const std::string& path, std::string_view data, unsigned new_file_mode);
  // Creates `path` (mode 0644), which must not exist yet; a link standing
  // there is not followed.
  virtual StatusOr<std::unique_ptr<NewFile>> CreateNewFile(const std::string& path);
  // Appends `data` whole to `path` (created, mode 0644, when missing) and
  // flushes it to the disk, with the folder when the file is new. On any
  // failure the file is cut back to where it was: no part of `data` stays.
  virtual Status AppendSynced(const std::string& path, std::string_view data);
  // Creates the symbolic link `path` pointing at `target`.
  virtual Status MakeSymlink(const std::string& target, const std::string& path);
  // Flushes everything written to the file system that holds `path`
  // (syncfs), a write error the kernel kept for it included: one flush for
  // many files, where a flush each would cost a disk round trip per file.
  virtual Status SyncFileSystem(const std::string& path);

  // Renames `from` to `to`, replacing a file (or an empty folder) there.
  // Once it has happened, the folder holding `to` is flushed so that it
  // survives a power cut; a flush that fails is traced, not returned: the
  // rename itself stands.
  virtual Status Rename(const std::string& from, const std::string& to);
  // Swaps two paths that both exist in one step (renameat2 with
  // RENAME_EXCHANGE), flushed as Rename is. Fails on a file system that
  // cannot swap; the caller then renames one at a time.
  virtual Status Exchange(const std::string& a, const std::string& b);
  // Removes `path` and everything below it; nothing there is success.
  virtual Status RemoveAll(const std::string& path);
  // Removes at most `budget` entries of the tree at `path`, deepest first,
  // never following a link (a link is removed, not what it leads to), so
  // that a caller on a loop can take a huge folder a little at a time.
  // True once nothing stands at `path`.
  virtual StatusOr<bool> RemoveSome(const std::string& path, int budget);

  // Takes an advisory lock on `path` (created, mode 0644, when missing)
  // without waiting. Null, with success, when another holder has it in a
  // mode that excludes `mode`: a lock taken by nobody is not a failure.
  virtual StatusOr<std::unique_ptr<FileLock>> TryLock(const std::string& path, LockMode mode);
  // The same on the folder `path` itself, which must exist. The lock stays
  // with the folder when it is renamed.
  virtual StatusOr<std::unique_ptr<FileLock>> TryLockFolder(const std::string& path, LockMode mode);
};

}  // namespace station
