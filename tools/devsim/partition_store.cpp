// Download staging and partition files. A plain flash links the staged
// file into place and renames it over the partition, so a partition is
// never seen half-written; a sparse flash writes in place, after the image
// has been checked whole.
#include "tools/devsim/partition_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"
#include "tools/devsim/sparse_image.h"

namespace devsim {
namespace {

constexpr const char* kStagingName = ".download";
constexpr const char* kTempPrefix = ".flash-";
constexpr size_t kMaxPartitionName = 64;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies `from` (whole) into a new file `to`. Returns true or false (errno set).
bool CopyFile(int from, const std::string& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  std::vector<uint8_t> buf(4 << 20);
  off_t pos = 0;
  bool ok = true;
  for (;;) {
    ssize_t r = pread(from, buf.data(), buf.size(), pos);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    if (!platform::WriteAll(out, buf.data(), static_cast<size_t>(r))) {
      ok = false;
      break;
    }
    pos += r;
  }
  int saved = errno;
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

PartitionStore::PartitionStore(std::string dir, bool discard)
    : dir_(std::move(dir)), discard_(discard) {}

PartitionStore::~PartitionStore() {
  if (staging_fd_ >= 0) {
    ::close(staging_fd_);
    ::unlink(Path(kStagingName).c_str());
  }
}

std::string PartitionStore::Path(const std::string& name) const { return dir_ + "/" + name; }

bool PartitionStore::ValidPartitionName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPartitionName || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool PartitionStore::Init(std::string* error) {
  if (discard_) return true;
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = Errno(dir_);
    return false;
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir_ + ": not a directory";
    return false;
  }
  return true;
}

bool PartitionStore::BeginDownload(std::string* error) {
  AbortDownload();
  if (discard_) return true;
  // A fresh file each time: the last one may now be a partition's file.
  std::string staging = Path(kStagingName);
  ::unlink(staging.c_str());
  staging_fd_ = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (staging_fd_ < 0) {
    *error = Errno(staging);
    return false;
  }
  return true;
}

bool PartitionStore::Append(const uint8_t* data, size_t n, std::string* error) {
  for (size_t i = 0; staged_bytes_ + i < sizeof head_ && i < n; ++i) {
    head_[staged_bytes_ + i] = data[i];
  }
  staged_bytes_ += n;
  if (discard_) return true;
  if (!platform::WriteAll(staging_fd_, data, n)) {
    *error = Errno("download buffer");
    return false;
  }
  return true;
}

bool PartitionStore::EndDownload(std::string*) {
  have_download_ = true;
  return true;
}

void PartitionStore::AbortDownload() {
  have_download_ = false;
  staged_bytes_ = 0;
  std::memset(head_, 0, sizeof head_);
  if (staging_fd_ >= 0) {
    ::close(staging_fd_);
    staging_fd_ = -1;
    ::unlink(Path(kStagingName).c_str());
  }
}

bool PartitionStore::Flash(const std::string& partition, std::string* what,
                           std::string* error) {
  if (!have_download_) {
    *error = "no data downloaded";
    return false;
  }
  if (!ValidPartitionName(partition)) {
    *error = "invalid partition name";
    return false;
  }
  bool sparse = HasSparseMagic(head_, staged_bytes_ < 4 ? staged_bytes_ : 4);
  flashed_bytes_ = staged_bytes_;
  if (discard_) {
    *what = std::string("discarded ") + (sparse ? "sparse " : "plain ") +
            std::to_string(staged_bytes_);
    return true;
  }
  if (sparse) return FlashSparse(partition, what, error);
  if (!FlashPlain(partition, error)) return false;
  *what = "wrote plain " + std::to_string(staged_bytes_);
  return true;
}

bool PartitionStore::FlashPlain(const std::string& partition, std::string* error) {
  std::string temp = Path(kTempPrefix + partition);
  ::unlink(temp.c_str());
  // A hard link costs nothing for a large image; a file system without
  // links gets a copy.
  if (::link(Path(kStagingName).c_str(), temp.c_str()) != 0 && !CopyFile(staging_fd_, temp)) {
    *error = Errno("partition " + partition);
    return false;
  }
  if (::rename(temp.c_str(), Path(partition).c_str()) != 0) {
    *error = Errno("partition " + partition);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool PartitionStore::FlashSparse(const std::string& partition, std::string* what,
                                 std::string* error) {
  std::string path = Path(partition);
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created = fd >= 0;
  }
  if (fd < 0) {
    *error = Errno("partition " + partition);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink > 1) {
    // The file is shared with the download buffer or another partition
    // (plain flashes link): give this partition its own copy first.
    std::string temp = Path(kTempPrefix + partition);
    bool ok = CopyFile(fd, temp) && ::rename(temp.c_str(), path.c_str()) == 0;
    ::close(fd);
    fd = ok ? ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd < 0) {
      *error = Errno("partition " + partition);
      ::unlink(temp.c_str());
      return false;
    }
  }
  SparseSummary summary;
  bool ok = ExpandSparseImage(staging_fd_, staged_bytes_, fd, &summary, error);
  ::close(fd);
  if (!ok) {
    // A refused image leaves no trace: not even an empty new partition.
    if (created) ::unlink(path.c_str());
    return false;
  }
  flashed_bytes_ = summary.bytes_written;
  *what = "wrote sparse " + std::to_string(summary.chunks) + " chunks " +
          std::to_string(summary.bytes_written) + " bytes";
  return true;
}

}  // namespace devsim
