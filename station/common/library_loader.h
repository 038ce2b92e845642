// The station's use of the project's shared libraries (libLedgerkin.so,
// libCrateling.so) as an outside caller uses them: loaded at run time from
// the lib folder beside the program's bin folder, entry points looked up by
// their exported C names.
#pragma once

#include <memory>
#include <string>

#include "station/common/status.h"

namespace station {

// The folder of the running program (/proc/self/exe, links resolved), e.g.
// build/bin; the worker is looked up there. Fails when that path cannot be
// read.
StatusOr<std::string> ProgramDirectory();

// The folder the libraries are loaded from: "../lib" relative to the folder
// of the running program, so build/bin/hollowstave loads build/lib/*.so.
StatusOr<std::string> LibraryDirectory();

// One loaded shared library; unloaded on destruction.
class SharedLibrary {
 public:
  // Loads `file_name` (e.g. "libCrateling.so") from LibraryDirectory().
  // Fails ("cannot load /x/lib/libCrateling.so: ...") when the file is
  // missing or not a loadable library.
  static StatusOr<std::unique_ptr<SharedLibrary>> Load(const std::string& file_name);

  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The exported function `name` as a pointer of type `Fn`; fails when the
  // library does not export it. The pointer is valid while this object
  // lives.
  template <typename Fn>
  StatusOr<Fn> Function(const char* name) const {
    StatusOr<void*> symbol = Symbol(name);
    if (!symbol.ok()) return symbol.status();
    return reinterpret_cast<Fn>(*symbol);
  }

  const std::string& path() const { return path_; }

 private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  StatusOr<void*> Symbol(const char* name) const;

  void* handle_;
  std::string path_;
};

}  // namespace station
