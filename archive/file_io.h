// The file and memory plumbing shared by the gzip and tar writers: a memory
// seam for work areas, whole reads and writes, a buffered writer, and a
// result file that replaces its target only once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd_io.h"

namespace crateling {

// Where the library takes its work areas from. Default() is malloc/free;
// tests substitute one that fails on demand.
class Memory {
 public:
  virtual ~Memory() = default;
  static Memory& Default();
  // A block of at least `size` bytes, or null when there is no memory.
  virtual void* Allocate(size_t size) = 0;
  virtual void Release(void* block) = 0;
};

// `size` bytes from a Memory, released on destruction; empty (data() null)
// when the allocation failed.
class Block {
 public:
  Block(Memory& memory, size_t size)
      : memory_(memory), data_(static_cast<uint8_t*>(memory.Allocate(size))) {}
  ~Block() {
    if (data_ != nullptr) memory_.Release(data_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() const { return data_; }

 private:
  Memory& memory_;
  uint8_t* data_;
};

// The owning descriptor is the platform one, shared with the client and the
// simulator.
using platform::UniqueFd;

// True when anything (file, directory, ...) exists at `path`. `size` (when
// given) receives the length of a regular file, 0 for anything else;
// `regular` whether it is a regular file.
bool Exists(const std::string& path, uint64_t* size = nullptr, bool* regular = nullptr);

// Opens an existing regular file for reading, without waiting. Invalid when
// it cannot be opened or is anything but a regular file (a directory, a
// FIFO, a device); `size` (when given) receives its length, `mtime` its
// modification time in seconds since 1970.
UniqueFd OpenForReading(const std::string& path, uint64_t* size = nullptr,
                        int64_t* mtime = nullptr);

// Reads until `size` bytes or the end of the file. The count read (smaller
// than `size` only at the end of the file), or -1 on a read error. Kept
// beside platform::ReadAll on purpose: the archive wants the short count at
// the end of a file, which ReadAll folds into a failure.
long long ReadFull(int fd, void* data, size_t size);

using platform::WriteAll;

// Collects small writes in a caller's block and writes it out when full, so
// that each system call moves a whole block.
class BufferedWriter {
 public:
  BufferedWriter(int fd, uint8_t* block, size_t capacity)
      : fd_(fd), block_(block), capacity_(capacity) {}
  // Free room at the end of the block, flushing first when it is full. Null
  // when that flush failed.
  uint8_t* Room(size_t* available);
  // Counts `size` bytes written into Room() as used.
  void Commit(size_t size) { used_ += size; }
  bool Append(const void* data, size_t size);
  // Writes out what the block holds; false on a write error.
  bool Flush();

 private:
  int fd_;
  uint8_t* block_;
  size_t capacity_;
  size_t used_ = 0;
};

// The result file of one call. It is built under a hidden temporary name in
// the target's directory and renamed over the target by Commit(), so that
// the target appears only complete and an existing target survives any
// failure. Dropped without Commit(), the temporary file is removed.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file for `target_path` (a POSIX path). False when
  // it cannot be created. A new target gets the usual 0666 less umask; an
  // existing regular target keeps its permission bits.
  bool Create(const std::string& target_path);
  int fd() const { return fd_.get(); }
  // Closes the file and renames it over the target. False on failure, in
  // which case the temporary file is removed and the target is untouched.
  bool Commit();

 private:
  UniqueFd fd_;
  std::string temp_path_;
  std::string target_path_;
};

}  // namespace crateling
