#include "station/common/settings.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/env.h"
#include "platform/profile.h"
#include "station/common/db_uri.h"

namespace station {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries of the section `wanted` (lower case) in file order; Profile
// only looks keys up.
std::vector<std::pair<std::string, std::string>> SectionLines(const std::string& text,
                                                              const std::string& wanted) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  auto trim = [](std::string s) {
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Section names match without regard to case, as the profile reader's do.
      std::string name = trim(line.substr(1, line.find(']') - 1));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      inside = name == wanted;
      continue;
    }
    const size_t eq = line.find('=');
    if (inside && eq != std::string::npos) {
      out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
  }
  return out;
}

bool ParseVidPid(const std::string& item, std::pair<uint16_t, uint16_t>* out) {
  unsigned vid = 0, pid = 0;
  char colon = 0, extra = 0;
  if (item.size() != 9 || std::sscanf(item.c_str(), "%4x%c%4x%c", &vid, &colon, &pid, &extra) != 3 ||
      colon != ':') {
    return false;
  }
  *out = {static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)};
  return true;
}

}  // namespace

std::optional<Settings> LoadSettings(const std::string& dir, std::string* error) {
  const std::string path = dir + "/" + kSettingsFile;
  const std::string text = ReadText(path);
  const platform::Profile profile = platform::Profile::Parse(text);
  Settings s;
  auto number = [&](const char* key, int fallback) {
    const auto value = profile.Find("STATION", key);
    return value && !value->empty() ? platform::ParseDecimal(*value) : fallback;
  };
  s.stuck_seconds = number("stuck_seconds", kDefaultStuckSeconds);
  s.kill_stuck = number("kill_stuck", 0) != 0;
  s.ports = number("ports", kDefaultPorts);
  s.web_token = profile.Find("STATION", "web_token").value_or("");
  if (s.stuck_seconds <= 0) {
    *error = path + ": stuck_seconds must be above 0";
    return std::nullopt;
  }
  s.db = profile.Find("STATION", "db").value_or("");
  if (!s.db.empty() && !IsDatabaseUri(s.db)) {
    *error = path + ": db must be a postgresql:// URI";
    return std::nullopt;
  }
  if (const std::string web = profile.Find("STATION", "web").value_or(""); !web.empty()) {
    auto address = ParseWebAddress(web);
    if (!address.ok()) {
      *error = path + ": web=" + web + ": " + address.status().message();
      return std::nullopt;
    }
    s.web = *address;
  }
  std::stringstream list(profile.Find("STATION", "vidpid").value_or(""));
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.empty()) continue;
    std::pair<uint16_t, uint16_t> id;
    if (!ParseVidPid(item, &id)) {
      *error = path + ": vidpid entry '" + item + "' is not VVVV:PPPP in hexadecimal";
      return std::nullopt;
    }
    s.vidpid.push_back(id);
  }
  // A value other than 0 or 1 ("yes", say) must not quietly read as 0 and
  // let unsigned packages in.
  const std::string require = profile.Find("STATION", "require_signed").value_or("");
  if (!require.empty() && require != "0" && require != "1") {
    *error = path + ": require_signed must be 0 or 1, not \"" + require + "\"";
    return std::nullopt;
  }
  s.require_signed = require == "1";
  s.revoked_keys = profile.Find("STATION", "revoked_keys").value_or("");
  s.trusted_keys = SectionLines(text, "trusted_keys");
  std::set<int> used;
  for (const auto& [id, value] : SectionLines(text, "ports")) {
    const int port = platform::ParseDecimal(value);
    if (port < 1 || port > kMaxPorts || !used.insert(port).second) {
      *error = path + ": [PORTS] " + id + "=" + value + ": port index out of range or given twice";
      return std::nullopt;
    }
    s.port_map.emplace(id, port);
  }
  return s;
}

PortMap::PortMap(std::string settings_path, int ports, std::map<std::string, int> assigned)
    : path_(std::move(settings_path)), ports_(ports), assigned_(std::move(assigned)) {}

std::optional<int> PortMap::PortFor(const std::string& physical_id, std::string* error) {
  if (auto it = assigned_.find(physical_id); it != assigned_.end()) {
    if (it->second <= ports_) return it->second;
    *error = physical_id + " is mapped to port " + std::to_string(it->second) +
             ", beyond the station's " + std::to_string(ports_) + " ports";
    return std::nullopt;
  }
  std::set<int> used;
  for (const auto& [id, port] : assigned_) used.insert(port);
  for (int port = 1; port <= ports_; ++port) {
    if (used.count(port)) continue;
    assigned_.emplace(physical_id, port);
    unsaved_.push_back(physical_id);
    return port;
  }
  *error = "every one of the " + std::to_string(ports_) + " ports is taken; " + physical_id +
           " gets none";
  return std::nullopt;
}

std::optional<int> PortMap::Find(const std::string& physical_id) const {
  auto it = assigned_.find(physical_id);
  if (it == assigned_.end() || it->second > ports_) return std::nullopt;
  return it->second;
}

bool PortMap::SaveNew(std::string* error) {
  auto env = platform::NewPosixEnv();
  for (const std::string& id : std::exchange(unsaved_, {})) {
    if (!env->WriteProfileString(path_, "PORTS", id, std::to_string(assigned_.at(id)), 0644)) {
      *error = path_ + ": cannot save the port of " + id + "; it holds until the station stops";
      return false;
    }
  }
  return true;
}

}  // namespace station
