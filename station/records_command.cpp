/*
 * Both commands leave their arguments unread, print one line to standard error and return
 * kExitFailure.
 */
#include <cstdio>

#include "station/commands.h"

namespace station {

int RecordsCommand(const Args&) {
  std::fprintf(stderr, "hollowstave: not built yet\n");
  return kExitFailure;
}

}  // namespace station

namespace station {

int YieldCommand(const Args&) {
  std::fprintf(stderr, "hollowstave: not built yet\n");
  return kExitFailure;
}

}  // namespace station
