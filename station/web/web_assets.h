// The dashboard's page, script and style, built into the program from
// station/web/ (see embed_web.cmake), so that the same binary serves them
// from the build tree and from wherever it is installed.
#pragma once

#include <cstddef>
#include <vector>

namespace station {

struct WebAsset {
  const char* name;  // "index.html", "app.js", ...
  const char* type;  // its Content-Type
  const char* data;
  size_t size;
};

const std::vector<WebAsset>& WebAssets();

}  // namespace station
