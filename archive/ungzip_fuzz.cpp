// Fuzz target: UnGzipFile on arbitrary bytes must end with a result code,
// never read or write outside its blocks, and leave no temporary file.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/gzip_file.h"

namespace {

// A directory of our own, made once and removed at exit. Kept in a plain
// array: a std::string would already be destroyed when the exit handler runs.
char scratch[] = "/tmp/fuzz_ungzip-XXXXXX";

std::string ScratchDirectory() {
  static const bool made = [] {
    if (::mkdtemp(scratch) == nullptr) ::abort();
    std::atexit([] {
      ::unlink((std::string(scratch) + "/in.gz").c_str());
      ::rmdir(scratch);
    });
    return true;
  }();
  (void)made;
  return scratch;
}

// The names in the scratch directory other than "." and "..".
int CountEntries() {
  DIR* dir = ::opendir(ScratchDirectory().c_str());
  if (dir == nullptr) ::abort();
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

// Damaged input makes UnGzipFile print a line per run; keep the log readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) ::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source = ScratchDirectory() + "/in.gz";
  const std::string target = ScratchDirectory() + "/out";
  FILE* file = std::fopen(source.c_str(), "wb");
  if (file == nullptr) ::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) ::abort();
  std::fclose(file);
  int rc = crateling::UnGzipFile(source.c_str(), target.c_str(),
                                 crateling::Memory::Default());
  if (rc != 0 && rc != -5 && rc != -6) ::abort();  // no other failure is possible here
  ::unlink(target.c_str());
  if (CountEntries() != 1) ::abort();  // a temporary file was left behind
  return 0;
}
