// The exit codes of `hollowstave` and every subcommand.
#pragma once

namespace station {

// Exit codes shared by every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command ran and failed
inline constexpr int kExitUsage = 2;    // bad arguments

}  // namespace station
