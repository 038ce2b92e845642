// The simulated terminal's storage: the download buffer (a staging file
// beside the partitions, so a large download costs no memory) and the
// partitions, one file per partition in the partitions directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

class PartitionStore {
 public:
  // `dir` holds the partitions; with `discard` downloads are only counted
  // and flashing stores nothing.
  PartitionStore(std::string dir, bool discard);
  ~PartitionStore();
  PartitionStore(const PartitionStore&) = delete;
  PartitionStore& operator=(const PartitionStore&) = delete;

  // Creates the directory when missing. Returns true, or false with a reason.
  bool Init(std::string* error);

  // A download: Begin, Append as data arrives, then End or Abort. A new
  // download replaces the last one; an aborted one leaves no download.
  // Each returns true, or false with a reason.
  bool BeginDownload(std::string* error);
  bool Append(const uint8_t* data, size_t n, std::string* error);
  bool EndDownload(std::string* error);
  void AbortDownload();

  // Writes the last download into `partition`: a sparse image is expanded
  // into the existing partition file, anything else replaces the file as a
  // whole (atomically). Returns true with `what` describing the write, or
  // false with a reason for the host.
  bool Flash(const std::string& partition, std::string* what, std::string* error);
  // The bytes the last successful flash wrote into its partition: a plain
  // image's size, a sparse image's raw and fill data (its download size
  // with --discard, which expands nothing).
  uint64_t FlashedBytes() const { return flashed_bytes_; }

  // Partition names become file names: letters, digits, '_', '-', '.' and
  // '+', at most 64, not starting with '.'.
  static bool ValidPartitionName(const std::string& name);

 private:
  std::string Path(const std::string& name) const;
  bool FlashPlain(const std::string& partition, std::string* error);
  bool FlashSparse(const std::string& partition, std::string* what, std::string* error);

  std::string dir_;
  bool discard_;
  int staging_fd_ = -1;        // the download being received or the last one
  uint64_t staged_bytes_ = 0;
  bool have_download_ = false;
  uint8_t head_[4] = {};       // first bytes, for the sparse magic
  uint64_t flashed_bytes_ = 0;
};

}  // namespace devsim
