// --help for the subcommands: any argument "--help" or "-h" prints the
// subcommand's usage to standard output.
#pragma once

#include <cstdio>
#include <string>

#include "station/cli/commands.h"

namespace station {

// True (the usage printed) when `args` asks for help.
inline bool PrintHelpIfAsked(const Args& args, const char* usage) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace station
