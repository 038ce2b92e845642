// The command line of hs-station.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace station {

struct StationOptions {
  std::string caption;
  std::string output;     // empty: standard output
  std::string directory;  // empty: the usual station folder
  int64_t answer = 1;     // result returned for every failure text
  unsigned answer_delay_ms = 0;
  bool hang = false;      // never answer a failure text
  std::optional<unsigned> exit_after_s;
};

// A worker reads its station's caption through a 256-byte buffer.
inline constexpr size_t kMaxCaption = 255;

// The options in `args` (without the program name), or nullopt with a
// one-line reason in `error`.
std::optional<StationOptions> ParseOptions(const std::vector<std::string>& args,
                                           std::string* error);

// The usage text printed for --help and after an error.
extern const char* const kUsage;

}  // namespace station
