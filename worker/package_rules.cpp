#include "worker/package_rules.h"

namespace worker {

bool IsListSafeText(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '*' || c == '|' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace worker
