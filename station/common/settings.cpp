#include "station/common/settings.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

#include "platform/env.h"
#include "platform/percent_escape.h"
#include "platform/profile.h"
#include "station/common/db_uri.h"

namespace station {
namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  const size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The entries of `section` (lower case) in file order; Profile only looks
// keys up.
std::vector<std::pair<std::string, std::string>> SectionLines(const std::string& text,
                                                              const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Section names match without regard to case, as the profile reader's do.
      std::string name = Trim(line.substr(1, line.find(']') - 1));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      inside = name == section;
      continue;
    }
    const size_t eq = line.find('=');
    if (inside && eq != std::string::npos) {
      out.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
  }
  return out;
}

// "VVVV:PPPP" in hexadecimal.
std::optional<std::pair<uint16_t, uint16_t>> ParseVidPid(const std::string& item) {
  unsigned vid = 0, pid = 0;
  char colon = 0, extra = 0;
  if (item.size() != 9 || std::sscanf(item.c_str(), "%4x%c%4x%c", &vid, &colon, &pid, &extra) != 3 ||
      colon != ':') {
    return std::nullopt;
  }
  return std::pair{static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)};
}

std::string SettingsPath(const std::string& dir) { return dir + "/" + kSettingsFile; }

// The text of DIR/station.ini; empty when there is none.
StatusOr<std::string> SettingsText(FileSystem& fs, const std::string& path) {
  if (fs.KindOf(path, Links::kNoFollow) == PathKind::kMissing) return std::string();
  return fs.ReadFile(path);
}

Status ParseVidPidList(const std::string& path, const std::string& list, Settings* s) {
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.empty()) continue;
    const auto id = ParseVidPid(item);
    if (!id) {
      return Status::Error(path + ": vidpid entry '" + ShownSettingValue(item, *s) +
                           "' is not VVVV:PPPP in hexadecimal");
    }
    s->vidpid.push_back(*id);
  }
  return Status::Ok();
}

Status ParsePortMap(const std::string& path, const std::string& text, Settings* s) {
  std::set<int> used;
  for (const auto& [id, value] : SectionLines(text, "ports")) {
    const int port = platform::ParseDecimal(value);
    if (port < 1 || port > kMaxPorts || !used.insert(port).second) {
      return Status::Error(path + ": [PORTS] " + ShownSettingValue(id + "=" + value, *s) +
                           ": port index out of range or given twice");
    }
    s->port_map.emplace(PhysicalIdOfPortKey(id), port);
  }
  return Status::Ok();
}

}  // namespace

std::string PortKey(const std::string& physical_id, bool every_letter) {
  return platform::PercentEscape(physical_id, [every_letter](unsigned char c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c > ' ' && c != 0x7f && std::strchr("%=;[]\"", c) == nullptr &&
           !(every_letter && letter);
  });
}

std::string PhysicalIdOfPortKey(const std::string& key) {
  return *platform::PercentDecode(key, false);
}

std::string ShownSettingValue(const std::string& value, const Settings& settings) {
  const std::string& db = settings.db;
  return MaskSecret(db.empty() ? value : MaskPasswordsIn(value, db), settings.web_token);
}

StatusOr<Settings> LoadSettings(FileSystem& fs, const std::string& dir) {
  const std::string path = SettingsPath(dir);
  const StatusOr<std::string> file = SettingsText(fs, path);
  if (!file.ok()) return file.status();
  const platform::Profile profile = platform::Profile::Parse(*file);
  // A missing or empty value is the key's default.
  auto text = [&](const char* key) {
    const auto value = profile.Find("STATION", key);
    return value && !value->empty() ? *value : std::string(DefaultText(key));
  };
  auto number = [&](const char* key) { return platform::ParseDecimal(text(key)); };
  Settings s;
  s.stuck_seconds = number("stuck_seconds");
  s.kill_stuck = number("kill_stuck") != 0;
  s.ports = number("ports");
  s.web_token = text("web_token");
  s.db = text("db");
  s.dashboard_fade_minutes = number("dashboard_fade_minutes");
  if (s.stuck_seconds <= 0) return Status::Error(path + ": stuck_seconds must be above 0");
  if (s.dashboard_fade_minutes <= 0) {
    return Status::Error(path + ": dashboard_fade_minutes must be above 0");
  }
  if (!s.db.empty() && !IsDatabaseUri(s.db)) {
    return Status::Error(path + ": db must be a postgresql:// URI");
  }
  if (const std::string web = text("web"); !web.empty()) {
    auto address = ParseWebAddress(web);
    if (!address.ok()) {
      return address.status().Prefixed(path + ": web=" + ShownSettingValue(web, s) + ": ");
    }
    s.web = *address;
  }
  // A value other than 0 or 1 ("yes", say) must not quietly read as 0 and
  // let unsigned packages in.
  const std::string require = text("require_signed");
  if (require != "0" && require != "1") {
    return Status::Error(path + ": require_signed must be 0 or 1, not \"" + require + "\"");
  }
  s.require_signed = require == "1";
  s.revoked_keys = text("revoked_keys");
  s.trusted_keys = SectionLines(*file, "trusted_keys");
  if (Status st = ParseVidPidList(path, text("vidpid"), &s); !st) return st;
  if (Status st = ParsePortMap(path, *file, &s); !st) return st;
  return s;
}

std::string InitialSettingsText() {
  std::string text;
  for (const SettingKey& row : kSettingKeys) {
    if (row.written_by_init) {
      text = platform::UpdateProfileText(text, "STATION", row.key, row.default_value);
    }
  }
  return text + "[PORTS]\r\n";
}

StatusOr<std::vector<std::string>> UnknownSettingKeys(FileSystem& fs, const std::string& dir) {
  const StatusOr<std::string> text = SettingsText(fs, SettingsPath(dir));
  if (!text.ok()) return text.status();
  std::vector<std::string> unknown;
  for (const auto& [key, value] : SectionLines(*text, "station")) {
    bool known = false;
    for (const SettingKey& row : kSettingKeys) {
      // Keys match without regard to case, as the profile reader's do.
      known = known || strcasecmp(row.key, key.c_str()) == 0;
    }
    if (!known) unknown.push_back(key);
  }
  return unknown;
}

StatusOr<std::vector<std::string>> SecretSettingKeys(FileSystem& fs, const std::string& dir) {
  const StatusOr<std::string> text = SettingsText(fs, SettingsPath(dir));
  if (!text.ok()) return text.status();
  const platform::Profile profile = platform::Profile::Parse(*text);
  const std::string token = profile.Find("STATION", "web_token").value_or("");
  const std::string db = profile.Find("STATION", "db").value_or("");
  std::vector<std::string> secret;
  if (!db.empty() && MaskUri(db) != db) secret.push_back("db");
  if (!token.empty()) secret.push_back("web_token");
  return secret;
}

PortMap::PortMap(std::string settings_path, int ports, std::map<std::string, int> assigned)
    : path_(std::move(settings_path)), ports_(ports), assigned_(std::move(assigned)) {}

StatusOr<int> PortMap::PortFor(const std::string& physical_id) {
  if (auto it = assigned_.find(physical_id); it != assigned_.end()) {
    if (it->second <= ports_) return it->second;
    return Status::Error(physical_id + " is mapped to port " + std::to_string(it->second) +
                         ", beyond the station's " + std::to_string(ports_) + " ports");
  }
  std::set<int> used;
  for (const auto& [id, port] : assigned_) used.insert(port);
  for (int port = 1; port <= ports_; ++port) {
    if (used.count(port)) continue;
    assigned_.emplace(physical_id, port);
    unsaved_.push_back(physical_id);
    return port;
  }
  return Status::Error("every one of the " + std::to_string(ports_) + " ports is taken; " +
                       physical_id + " gets none");
}

StatusOr<int> PortMap::Find(const std::string& physical_id) const {
  auto it = assigned_.find(physical_id);
  if (it == assigned_.end() || it->second > ports_) {
    return Status::Error(physical_id + " has no port");
  }
  return it->second;
}

Status PortMap::SaveNew() {
  auto env = platform::NewPosixEnv();
  for (const std::string& id : std::exchange(unsaved_, {})) {
    // The profile writer would take a key that differs only in case for
    // this one and overwrite it.
    std::string key = PortKey(id);
    for (const auto& [other, port] : assigned_) {
      if (other != id && ::strcasecmp(PortKey(other).c_str(), key.c_str()) == 0) {
        key = PortKey(id, true);
      }
    }
    if (!env->WriteProfileString(path_, "PORTS", key, std::to_string(assigned_.at(id)),
                                 kSettingsFileMode)) {
      return Status::Error(path_ + ": cannot save the port of " + id +
                           "; it holds until the station stops");
    }
  }
  return Status::Ok();
}

}  // namespace station
