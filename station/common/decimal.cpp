/*
 * Reads the number digit by digit and gives up at the first character that is not a digit.
 */
#include "station/common/decimal.h"

#include <string>

namespace station {

std::optional<int> ParseDecimalIn(std::string_view text, int low, int high) {
  // With high = 65535, "000080" is refused here for its six characters.
  if (text.empty() || text.size() > std::to_string(high).size()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace station
