// The package rules shared by the worker and the station.
#include "worker/package_rules.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/env.h"

namespace worker {
namespace {

namespace fs = std::filesystem;

// The path with every link that exists on it resolved and its "." and ".."
// applied, without a trailing separator; empty when it cannot be resolved.
fs::path Resolved(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return {};
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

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

bool StaysInsideFolder(std::string_view folder, std::string_view name) {
  const fs::path relative(platform::MapPath(name));
  if (relative.has_root_path()) return false;
  const fs::path root = Resolved(platform::MapPath(folder));
  const fs::path target = Resolved(root / relative);
  if (root.empty() || target.empty()) return false;
  // Whole components: "/st/unzip/1" does not hold "/st/unzip/10".
  auto t = target.begin();
  for (const fs::path& part : root) {
    if (t == target.end() || *t != part) return false;
    ++t;
  }
  return true;
}

}  // namespace worker
