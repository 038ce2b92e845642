#include "station/common/library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace station {

StatusOr<std::string> ProgramDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) {
    return Status::Error(std::string("cannot read /proc/self/exe: ") +
                         (n < 0 ? std::strerror(errno) : "empty"));
  }
  std::string exe(buffer, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return Status::Error("/proc/self/exe names no folder: " + exe);
  return exe.substr(0, slash);
}

StatusOr<std::string> LibraryDirectory() {
  StatusOr<std::string> bin = ProgramDirectory();
  if (!bin.ok()) return bin.status().Prefixed("cannot find the library folder: ");
  return *bin + "/../lib";
}

StatusOr<std::unique_ptr<SharedLibrary>> SharedLibrary::Load(const std::string& file_name) {
  const StatusOr<std::string> dir = LibraryDirectory();
  if (!dir.ok()) return dir.status();
  const std::string path = *dir + "/" + file_name;
  // RTLD_LOCAL keeps the library's symbols out of the program's namespace:
  // each library answers only through the entry points looked up below.
  // RTLD_NODELETE keeps it mapped after dlclose: a library may keep
  // process-wide objects that live as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Status::Error("cannot load " + path + ": " + (why ? why : "unknown error"));
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, path));
}

// dlclose's result is not looked at: with RTLD_NODELETE the library stays
// mapped whatever it says, so there is nothing a caller could do about it.
SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

StatusOr<void*> SharedLibrary::Symbol(const char* name) const {
  ::dlerror();
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) return Status::Error(path_ + " does not export " + name);
  return symbol;
}

}  // namespace station
