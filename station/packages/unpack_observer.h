// What unpacking a package zip tells a checker that follows it: the files
// the zip holds before a byte is written, then each file's bytes as they
// are written. The signature check (package_signature.h) hashes them there,
// so that the package is read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "station/common/status.h"

namespace station {

class UnpackObserver {
 public:
  struct File {
    std::string path;  // below the package folder, "/" between folders
    uint64_t size;     // as the zip's header gives it
  };

  // The whole of the zip's file `path` (one of Plan's), when it unpacks to
  // at most `max_bytes`; fails otherwise.
  using Reader = std::function<StatusOr<std::string>(const std::string& path, size_t max_bytes)>;

  virtual ~UnpackObserver() = default;
  // Every file entry (not the folders), before anything is written, and a
  // reader of small files among them. A failure refuses the zip.
  virtual Status Plan(const std::vector<File>& files, const Reader& read) = 0;
  // The next file's bytes start; Data follows with all of them in order.
  virtual void Begin(const std::string& path) = 0;
  virtual void Data(const void* bytes, size_t size) = 0;
  // The file's bytes are all written. A failure refuses the zip.
  virtual Status End() = 0;
};

}  // namespace station
