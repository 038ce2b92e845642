// The scratch folder of every test: a fresh directory under the system's
// temporary folder, removed with all its content when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace platform::testing {

// The whole of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file at `path` with `bytes`.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ScratchDir {
 public:
  // `prefix` names the folder, so that one a test left behind can be traced.
  explicit ScratchDir(const std::string& prefix = "hs-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // A test may leave the folder without write permission (an archive
    // member extracted with mode 0, a refused-write case); give it back.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder without a trailing slash; empty when it could not be made.
  const std::string& path() const { return path_; }
  // The folder with a trailing slash, the form of the worker's base folders.
  std::string base() const { return path_ + "/"; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `relative` (slashes), making the folders on the way;
  // the full path.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path full = *this / relative;
    std::filesystem::create_directories(full.parent_path());
    WriteFile(full.string(), text);
    return full.string();
  }
  // The whole of `relative`; empty when it cannot be read.
  std::string Read(const std::string& relative) const { return ReadFile(*this / relative); }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(*this / relative);
  }
  // The names directly in the folder, so tests can see that nothing was left.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

}  // namespace platform::testing
