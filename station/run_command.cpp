/*
 * Ignores its arguments, prints one line to stderr and returns kExitFailure.
 */
#include <cstdio>

#include "station/commands.h"

namespace station {

int RunCommand(const Args&) {
  std::fprintf(stderr, "hollowstave: not built yet\n");
  return kExitFailure;
}

}  // namespace station
