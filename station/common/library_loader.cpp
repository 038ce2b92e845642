#include "station/common/library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace station {

std::string ProgramDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  std::string exe(buffer, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  return exe.substr(0, slash);
}

std::string LibraryDirectory() {
  const std::string bin = ProgramDirectory();
  return bin.empty() ? bin : bin + "/../lib";
}

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& file_name,
                                                   std::string* error) {
  const std::string dir = LibraryDirectory();
  if (dir.empty()) {
    *error = "cannot find the library folder: /proc/self/exe is unreadable";
    return nullptr;
  }
  const std::string path = dir + "/" + file_name;
  // RTLD_LOCAL keeps the library's symbols out of the program's namespace:
  // each library answers only through the entry points looked up below.
  // RTLD_NODELETE keeps it mapped after dlclose: a library may keep
  // process-wide objects that live as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, path));
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::Symbol(const char* name, std::string* error) const {
  ::dlerror();
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) {
    *error = path_ + " does not export " + name;
  }
  return symbol;
}

}  // namespace station
