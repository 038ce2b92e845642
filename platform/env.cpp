// Operating-system independent pieces of the seam.
#include "platform/env.h"

namespace platform {

// Forwards messages to a station window that may be null and rewrites backslash paths for POSIX
// calls, keeping no state between calls.
void PostMessage(WindowHandle window, uint32_t message, int64_t wparam,
                 int64_t lparam) {
  if (window != nullptr) window->Post(message, wparam, lparam);
}

int64_t SendCopyData(WindowHandle window, int64_t wparam, uint64_t dw_data,
                     const void* data, uint32_t cb_data) {
  // The caller cannot tell this 0 from a timeout or a station that answered 0.
  if (window == nullptr) return 0;
  return window->SendCopyData(wparam, dw_data, data, cb_data);
}

std::string MapPath(std::string_view system_path) {
  std::string path(system_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

size_t LastSeparator(std::string_view path) {
  // Either separator counts, so an index found here also fits MapPath's result, which keeps the
  // length: "a\b/c" gives 3 before and after mapping.
  return path.find_last_of("\\/");
}

}  // namespace platform
