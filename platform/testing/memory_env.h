// An Env whose INI files live in memory, for profile tests and fuzz targets
// that must never open a path their input names. Lookups answer through the
// real profile code (Profile, ProfileStringResult, ProfileIntResult), so the
// rules a reader sees are those of the POSIX Env; everything else forwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/profile.h"

namespace platform::testing {

class MemoryEnv : public EnvWrapper {
 public:
  explicit MemoryEnv(Env* target = Env::Default()) : EnvWrapper(target) {}

  // Serves `text` at `path`. A `path` without a slash or backslash is a
  // file name: it serves every path that ends in that name, whatever the
  // folders before it.
  void SetFile(const std::string& path, std::string_view text) {
    files_.insert_or_assign(path, Profile::Parse(text));
    texts_.insert_or_assign(path, std::string(text));
  }
  // The text at `path` after the writes; nullopt when there is none.
  std::optional<std::string> FileText(const std::string& path) const {
    const std::string* key = KeyFor(path);
    return key ? std::optional<std::string>(texts_.at(*key)) : std::nullopt;
  }

  std::string GetProfileString(const std::string& path, std::string_view section,
                               std::string_view key, std::string_view default_value,
                               size_t buffer_size) override {
    return ProfileStringResult(Find(path, section, key), default_value, buffer_size);
  }
  int GetProfileInt(const std::string& path, std::string_view section, std::string_view key,
                    int default_value) override {
    return ProfileIntResult(Find(path, section, key), default_value);
  }
  // Updates the text in memory; never fails.
  bool WriteProfileString(const std::string& path, std::string_view section,
                          std::string_view key, std::string_view value, unsigned) override {
    const std::string* existing = KeyFor(path);
    const std::string name = existing ? *existing : path;
    SetFile(name, UpdateProfileText(existing ? texts_.at(name) : "", section, key, value));
    return true;
  }
  bool PathExists(const std::string& path) override { return KeyFor(path) != nullptr; }

  int lookups = 0;  // profile reads so far

 private:
  // The key of files_ that serves `path`, or null.
  const std::string* KeyFor(const std::string& path) const {
    if (auto it = files_.find(path); it != files_.end()) return &it->first;
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return nullptr;
    const auto it = files_.find(path.substr(slash + 1));
    return it != files_.end() ? &it->first : nullptr;
  }
  std::optional<std::string_view> Find(const std::string& path, std::string_view section,
                                       std::string_view key) {
    ++lookups;
    const std::string* name = KeyFor(path);
    if (name == nullptr) return std::nullopt;
    const Profile& profile = files_.at(*name);
    return profile.FindView(profile.FindSection(section), key);
  }

  std::map<std::string, Profile> files_;
  std::map<std::string, std::string> texts_;
};

}  // namespace platform::testing
