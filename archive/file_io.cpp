// POSIX implementation of the archive library's file plumbing.
#include "archive/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace crateling {
namespace {

class MallocMemory : public Memory {
 public:
  void* Allocate(size_t size) override { return std::malloc(size); }
  void Release(void* block) override { std::free(block); }
};

// The temporary file has to share the target's directory, because rename cannot cross file
// systems. "a.gz" gives ".", "/a.gz" gives "/", and "/x/a.gz" gives "/x".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Memory& Memory::Default() {
  // Constructed on the first call, which C++ makes thread-safe, and shared by all later callers.
  static MallocMemory memory;
  return memory;
}

bool Exists(const std::string& path, uint64_t* size, bool* regular) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing. On failure the outputs are
  // left unset.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (size != nullptr) {
    *size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  }
  if (regular != nullptr) *regular = S_ISREG(st.st_mode);
  return true;
}

UniqueFd OpenForReading(const std::string& path, uint64_t* size,
                        int64_t* mtime) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; for a regular file the flag changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fd;
  struct stat st {};
  // A directory, a FIFO or a device opens but is no file to store: a FIFO
  // or a terminal may never end, /dev/zero never does.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  // The size comes from the open descriptor, so it belongs to the very file that will be read even
  // if the path is replaced meanwhile.
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  if (mtime != nullptr) *mtime = st.st_mtim.tv_sec;
  return fd;
}

long long ReadFull(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  // One read may deliver less than asked before the end of the file, so only a zero count ends the
  // loop early.
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

uint8_t* BufferedWriter::Room(size_t* available) {
  // The flush is put off until room is needed, so a block that is exactly full stays in memory
  // until the next Room or Flush.
  if (used_ == capacity_ && !Flush()) return nullptr;
  *available = capacity_ - used_;
  return block_ + used_;
}

bool BufferedWriter::Append(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With a capacity of 10 and 7 bytes used, appending 8 copies 3, flushes the full block, then
  // copies the other 5, which stay buffered.
  while (size > 0) {
    size_t available = 0;
    uint8_t* room = Room(&available);
    if (room == nullptr) return false;
    size_t n = size < available ? size : available;
    std::memcpy(room, bytes, n);
    used_ += n;
    bytes += n;
    size -= n;
  }
  return true;
}

bool BufferedWriter::Flush() {
  if (used_ == 0) return true;
  bool ok = WriteAll(fd_, block_, used_);
  // The block is emptied even after a failed write, so a later Flush can return true; callers must
  // stop at the first false.
  used_ = 0;
  return ok;
}

PendingFile::~PendingFile() {
  // The path is empty before Create and after a successful Commit, so only an unfinished file is
  // removed.
  if (!temp_path_.empty()) {
    fd_.Close();
    ::unlink(temp_path_.c_str());
  }
}

bool PendingFile::Create(const std::string& target_path) {
  // The process id separates processes and the atomic counter separates calls within one,
  // including calls on different threads.
  static std::atomic<unsigned> counter{0};
  std::string directory = DirectoryOf(target_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = directory + "/.crateling-" +
                            std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1)) + ".tmp";
    int fd = ::open(candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // O_EXCL refuses a name already taken, perhaps left by an earlier process with the same id;
      // the next counter value is tried. Other errors fail at once.
      if (errno == EEXIST) continue;
      return false;
    }
    fd_ = UniqueFd(fd);
    temp_path_ = std::move(candidate);
    target_path_ = target_path;
    struct stat st {};
    // The mode given to open is cut by the umask, while fchmod sets bits exactly: a 0664 target
    // stays 0664 under umask 022.
    if (::stat(target_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::fchmod(fd, st.st_mode & 07777);
    }
    return true;
  }
  return false;
}

bool PendingFile::Commit() {
  // Refuses a Commit without a successful Create, and a second one after success.
  if (temp_path_.empty()) return false;
  // Closing comes first because it can still report a write error; the rename is then skipped. The
  // path is kept on failure, so the destructor removes the file.
  bool ok = fd_.Close() &&
            ::rename(temp_path_.c_str(), target_path_.c_str()) == 0;
  if (ok) temp_path_.clear();  // nothing left to remove
  return ok;
}

}  // namespace crateling
