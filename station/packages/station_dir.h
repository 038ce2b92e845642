// A new station directory, as `hollowstave init` lays it out: para.ini (the
// worker's settings), station.ini (the station's), log/, unzip/ (the package
// slots), the package lock and the worker linked in, so that the directory
// is the worker's base directory.
#pragma once

#include <string>

#include "station/common/file_system.h"
#include "station/common/status.h"

namespace station {

// The most of a caption the worker reads.
inline constexpr size_t kMaxCaption = 255;

// Whether `caption` can name a station: 1 to kMaxCaption bytes, no control
// characters. The failure says which rule it breaks.
Status CheckCaption(const std::string& caption);

struct StationLayout {
  std::string dir;      // no trailing slash
  std::string caption;  // passed CheckCaption
  std::string worker;   // the worker program that DIR/Hollowstave_2 links to
  // DIR is a station already: set the caption again, relink the worker and
  // write station.ini if it is missing; packages, logs, records and the
  // settings stay as they are.
  bool force = false;
};

// Lays out `layout.dir`. Refuses a directory that holds a station's files
// unless `force`, and a worker that is not a file. Reads the caption back
// the way a worker reads it. Fails with the first step that could not be
// done; what was made before it stays (init --force completes it).
Status LayOutStationDirectory(FileSystem& fs, const StationLayout& layout);

}  // namespace station
