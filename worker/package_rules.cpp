#include "worker/package_rules.h"

namespace worker {

bool IsListSafeText(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '*' || c == '|' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsSlotRelativePath(std::string_view name) {
  if (name.empty()) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (true) {
    const size_t end = name.find_first_of("\\/", start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace worker
