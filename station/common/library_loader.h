// The station's use of the project's shared libraries (libLedgerkin.so,
// libCrateling.so) as an outside caller uses them: loaded at run time from
// the lib folder beside the program's bin folder, entry points looked up by
// their exported C names.
#pragma once

#include <memory>
#include <string>

namespace station {

// The folder of the running program (/proc/self/exe, links resolved), e.g.
// build/bin; the worker is looked up there. Empty when it cannot be read.
std::string ProgramDirectory();

// The folder the libraries are loaded from: "../lib" relative to the folder
// of the running program (/proc/self/exe), so build/bin/hollowstave loads
// build/lib/*.so. Empty when the program's own path cannot be read.
std::string LibraryDirectory();

// One loaded shared library; unloaded on destruction.
class SharedLibrary {
 public:
  // Loads `file_name` (e.g. "libCrateling.so") from LibraryDirectory().
  // Null with `*error` set ("cannot load /x/lib/libCrateling.so: ...") when
  // the file is missing or not a loadable library.
  static std::unique_ptr<SharedLibrary> Load(const std::string& file_name, std::string* error);

  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The exported function `name` as a pointer of type `Fn`, or null with
  // `*error` set when the library does not export it. The pointer is valid
  // while this object lives.
  template <typename Fn>
  Fn Function(const char* name, std::string* error) const {
    return reinterpret_cast<Fn>(Symbol(name, error));
  }

  const std::string& path() const { return path_; }

 private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* Symbol(const char* name, std::string* error) const;

  void* handle_;
  std::string path_;
};

}  // namespace station
