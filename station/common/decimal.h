// Numbers a person types where only plain digits make sense (a port, a
// count in a request): no sign, no blanks, no more digits than the largest
// value has, so that "+80", " 80" and "0000080" are refused rather than read.
#pragma once

#include <optional>
#include <string_view>

namespace station {

// The value of `text` when it is such a number from `low` to `high`
// (0 <= low <= high); nullopt otherwise.
std::optional<int> ParseDecimalIn(std::string_view text, int low, int high);

}  // namespace station
