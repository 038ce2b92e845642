// Parsing of hs-station's command line.
#include "tools/station/station_options.h"

#include <charconv>

namespace station {
namespace {

// Turns the argument list into StationOptions, stopping at the first bad argument with a one-line
// reason. ParseOptions walks the list once and checks the rules that span options after the loop,
// so their order on the line does not matter; a repeated option keeps its last value. Numbers go
// through ParseNumber, which must use up the whole text: "3s" stops at the "s" and is refused.
template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

const char* const kUsage =
    "usage: hs-station --caption TEXT [--output FILE] [--dir DIR] [--answer N]\n"
    "                  [--answer-delay MS | --hang] [--exit-after SECONDS]\n"
    "Publishes a station under TEXT, prints every notification as one JSON line\n"
    "and answers each failure text with N (default 1). Stops on SIGINT/SIGTERM\n"
    "or after SECONDS.\n";

std::optional<StationOptions> ParseOptions(const std::vector<std::string>& args,
                                           std::string* error) {
  StationOptions options;
  bool have_caption = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Moves `i` onto the value, so the loop goes on behind it. The next argument is taken whatever
    // it looks like: "--caption --hang" sets the caption to "--hang".
    auto value = [&]() -> const std::string* {
      if (i + 1 >= args.size()) {
        *error = name + ": missing value";
        return nullptr;
      }
      return &args[++i];
    };
    if (name == "--hang") {
      options.hang = true;
      continue;
    }
    // Checked before a value is taken, so an unknown option at the end of the line is not reported
    // as a missing value.
    if (name != "--caption" && name != "--output" && name != "--dir" && name != "--answer" &&
        name != "--answer-delay" && name != "--exit-after") {
      *error = name + ": unknown option";
      return std::nullopt;
    }
    const std::string* v = value();
    if (v == nullptr) return std::nullopt;
    bool ok = true;
    if (name == "--caption") {
      options.caption = *v;
      // Kept apart from the text because an empty caption is allowed.
      have_caption = true;
    } else if (name == "--output") {
      options.output = *v;
    } else if (name == "--dir") {
      options.directory = *v;
    } else if (name == "--answer") {
      ok = ParseNumber(*v, &options.answer);
    } else if (name == "--answer-delay") {
      // The target is unsigned, so from_chars takes no minus sign and "-1" is refused, while
      // --answer is signed and accepts it.
      ok = ParseNumber(*v, &options.answer_delay_ms);
    } else {
      unsigned seconds = 0;
      ok = ParseNumber(*v, &seconds);
      options.exit_after_s = seconds;
    }
    if (!ok) {
      *error = name + ": not a number: \"" + *v + "\"";
      return std::nullopt;
    }
  }
  if (!have_caption) {
    *error = "--caption is required";
    return std::nullopt;
  }
  if (options.caption.size() > kMaxCaption) {
    *error = "--caption: longer than " + std::to_string(kMaxCaption) + " bytes";
    return std::nullopt;
  }
  if (options.hang && options.answer_delay_ms > 0) {
    *error = "--hang and --answer-delay exclude each other";
    return std::nullopt;
  }
  return options;
}

}  // namespace station
