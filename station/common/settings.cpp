/*
 * Reads the station's settings file into a checked Settings value and keeps the map from terminals
 * to ports that shares the file. ReadSettingsText supplies the text; ParseSettings fills in
 * defaults, checks the rows of kSettingKeys, converts the values and reads [PORTS] last, stopping
 * at the first failure. ReadPortMap joins [PORTS] with the port book, which tells the ports the
 * station assigned from those pinned by hand. A PortMap changes that map in memory, and its
 * changes reach the two files only through Save; ForgetPort edits the same files directly.
 */
#include "station/common/settings.h"

#include <strings.h>

#include <algorithm>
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
#include "station/common/device_text.h"
#include "station/common/http_post.h"

namespace station {
namespace {

std::string Trim(const std::string& s) {
  // '\r' is in the set because lines are split at '\n' alone, which leaves the '\r' of a CRLF file
  // at the end of each line.
  const size_t a = s.find_first_not_of(" \t\r");
  const size_t b = s.find_last_not_of(" \t\r");
  // A string of blanks alone has no first character to keep; substr would throw on npos, so that
  // case returns an empty string.
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The entries of `section` (lower case) in file order; Profile only looks
// keys up.
std::vector<std::pair<std::string, std::string>> SectionLines(const std::string& text,
                                                              const std::string& section) {
  // A list and not a map: a key written twice gives two entries, which lets ParsePortMap see both
  // lines.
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
    // The first '=' splits the line, so a value may hold more of them. A key may not, which is why
    // PortKey escapes '='.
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
  // The size and the missing fourth match together fix the shape. "12AB:00FF" gives three matches;
  // "123:45678" also has 9 characters, but its last digit lands in `extra`, makes four matches and
  // is refused.
  if (item.size() != 9 || std::sscanf(item.c_str(), "%4x%c%4x%c", &vid, &colon, &pid, &extra) != 3 ||
      colon != ':') {
    return std::nullopt;
  }
  return std::pair{static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)};
}

std::string SettingsPath(const std::string& dir) { return dir + "/" + kSettingsFile; }

// A whole number written in digits alone, within `row`'s range.
bool IsNumberInRange(const SettingKey& row, const std::string& value) {
  // At most 9 digits: 999999999 still fits an int, so the stoi below cannot overflow or throw.
  if (value.empty() || value.size() > 9) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(value);
  return n >= row.min && n <= row.max;
}

// Empty items pass, so "12AB:00FF,,0001:0002" is a valid list of two. VidPidsOf skips the same
// items.
bool IsVidPidList(const std::string& list) {
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    item = Trim(item);
    if (!item.empty() && !ParseVidPid(item)) return false;
  }
  return true;
}

// What `row` allows, as an error message says it.
std::string AllowedText(const SettingKey& row) {
  switch (row.kind) {
    case SettingKind::kNumber:
      return "a whole number from " + std::to_string(row.min) + " to " + std::to_string(row.max);
    case SettingKind::kFlag:
      return "0 or 1";
    case SettingKind::kVidPidList:
      return "VVVV:PPPP in hexadecimal, several between commas, or empty for any";
    case SettingKind::kDatabase:
      return "a postgresql:// URI, or empty for none";
    case SettingKind::kWebAddress:
      return "HOST:PORT, or empty for no dashboard";
    case SettingKind::kHttpUrl:
      return "an http:// or https:// address, or empty for none";
    case SettingKind::kText:
      break;
  }
  return "any text";
}

// Flags share the number check, so a flag's row needs the range 0 to 1 to match what AllowedText
// says. The empty value is dealt with by CheckSettingValue before this is called.
bool Fits(const SettingKey& row, const std::string& value) {
  switch (row.kind) {
    case SettingKind::kNumber:
    case SettingKind::kFlag:
      return IsNumberInRange(row, value);
    case SettingKind::kVidPidList:
      return IsVidPidList(value);
    case SettingKind::kDatabase:
      return IsDatabaseUri(value);
    case SettingKind::kWebAddress:
      return ParseWebAddress(value).ok();
    case SettingKind::kHttpUrl:
      return IsHttpUrl(value);
    case SettingKind::kText:
      break;
  }
  return true;
}

// Drops what does not parse without a word. ParseSettings calls it only after IsVidPidList
// accepted the list, so only empty items are lost there.
std::vector<std::pair<uint16_t, uint16_t>> VidPidsOf(const std::string& list) {
  std::vector<std::pair<uint16_t, uint16_t>> ids;
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    if (auto id = ParseVidPid(Trim(item))) ids.push_back(*id);
  }
  return ids;
}

// The fewest single-letter edits that turn `a` into `b`, letters compared
// without regard to case.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the usual distance table is enough. After round i, row[j] is the distance between
  // the first i letters of `a` and the first j of `b`; it starts as j, the cost of inserting j
  // letters into nothing. "prots" against "ports" ends at 2, since a swap of neighbours counts as
  // two replacements.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      const size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      // row[j] still holds the previous round's value here. It must be saved before it is
      // overwritten, because the next column needs it as its diagonal.
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// The known key `key` is most likely a typo of; null when none is near.
const SettingKey* NearestKey(const std::string& key) {
  const SettingKey* nearest = nullptr;
  size_t best = 3;  // this many edits or more make another word, not a typo
  for (const SettingKey& row : kSettingKeys) {
    const size_t d = EditDistance(key, row.key);
    // Strictly less, so among equally near keys the first in kSettingKeys wins, and a distance of
    // 3 never gets in.
    if (d < best) {
      best = d;
      nearest = &row;
    }
  }
  return nearest;
}

Status ParsePortMap(const std::string& path, const std::string& text, Settings* s) {
  std::set<int> used;
  for (const auto& [id, value] : SectionLines(text, "ports")) {
    const int port = platform::ParseDecimal(value);
    // The range is tested first, so only a valid port enters `used`. The limit here is kMaxPorts
    // and not the ports= setting: a line beyond ports= still loads, and PortMap::Find reports it
    // when its terminal asks for a port.
    if (port < 1 || port > kMaxPorts || !used.insert(port).second) {
      return Status::Error(path + ": [PORTS] " + ShownSettingValue(id + "=" + value, *s) +
                           ": port index out of range or given twice");
    }
    // Two spellings of one id, such as "a" and "%61", decode to the same key; emplace then keeps
    // the port of the first line.
    s->port_map.emplace(PhysicalIdOfPortKey(id), port);
  }
  return Status::Ok();
}

}  // namespace

// The predicate says which characters stay as they are. '=' would end the key, ';' and '[' would
// start a comment or a section, and '%' must be escaped for decoding to give the id back; blanks
// go too, which makes the key a single word in the port book. The id "5%a" becomes "5%25a", or
// "5%25%61" with `every_letter`, a form in which ids that differ only in case stay distinct even
// to a reader that ignores case.
std::string PortKey(const std::string& physical_id, bool every_letter) {
  return platform::PercentEscape(physical_id, [every_letter](unsigned char c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c > ' ' && c != 0x7f && std::strchr("%=;[]\"", c) == nullptr &&
           !(every_letter && letter);
  });
}

// Undoes both forms of PortKey, so an id reads the same whether or not its letters were escaped.
// It needs PercentDecode, called with false, to yield a value for hand-written keys too.
std::string PhysicalIdOfPortKey(const std::string& key) {
  return *platform::PercentDecode(key, false);
}

// Works on any text, not just on the value of a secret's own key: a token pasted into another
// setting or into a [PORTS] line is masked there as well. `settings` must already hold the secrets
// when this is called.
std::string ShownSettingValue(const std::string& value, const Settings& settings) {
  const std::string& db = settings.db;
  std::string shown = db.empty() ? value : MaskPasswordsIn(value, db);
  for (const std::string* token :
       {&settings.web_token, &settings.alert_token, &settings.mes_token}) {
    shown = MaskSecret(shown, *token);
  }
  return shown;
}

namespace {

// A token only travels encrypted, or to this machine.
Status CheckTokenTransport(const std::string& path, const char* url_key, const std::string& url,
                           const char* token_key, const std::string& token) {
  if (token.empty() || !IsPlainRemoteUrl(url)) return Status::Ok();
  return Status::Error(path + ": " + token_key + " is set and " + url_key +
                       " is http:// to another machine: the token would cross the network "
                       "in the clear; use https://");
}

}  // namespace

StatusOr<std::string> ReadSettingsText(FileSystem& fs, const std::string& dir) {
  const std::string path = SettingsPath(dir);
  // A station without a settings file runs on defaults: no file reads as empty text. A file that
  // is there but cannot be read is an error, so its settings are not silently replaced by
  // defaults.
  if (fs.KindOf(path, Links::kNoFollow) == PathKind::kMissing) return std::string();
  return fs.ReadFile(path);
}

Status CheckSettingValue(const SettingKey& row, const std::string& value) {
  // Empty fits every kind, since ParseSettings puts the default in the place of an empty value.
  if (value.empty() || Fits(row, value)) return Status::Ok();
  std::string why;
  // Reached only when Fits has refused the value, so ParseWebAddress fails here again and its
  // status carries the reason.
  if (row.kind == SettingKind::kWebAddress) why = ParseWebAddress(value).status().message() + "; ";
  if (row.kind == SettingKind::kHttpUrl && HasUserinfo(value)) {
    why = "a user or password in the address would be shown wherever the address is; put the "
          "secret in the token setting; ";
  }
  return Status::Error(why + row.key + " takes " + AllowedText(row));
}

StatusOr<Settings> ParseSettings(const std::string& path, const std::string& text) {
  const platform::Profile profile = platform::Profile::Parse(text);
  std::map<std::string, std::string> values;
  for (const SettingKey& row : kSettingKeys) {
    const auto value = profile.Find("STATION", row.key);
    // "key=" with nothing after it means the same as no line at all: both take the row's default.
    values[row.key] = value && !value->empty() ? *value : std::string(row.default_value);
  }
  // The secrets are known before any value is shown, so that a message
  // masks them wherever they were written.
  Settings s;
  s.web_token = values["web_token"];
  s.alert_token = values["alert_token"];
  s.mes_token = values["mes_token"];
  s.db = IsDatabaseUri(values["db"]) ? values["db"] : std::string();
  // Every row is checked before any value is converted. The conversions below rely on it: they
  // test nothing again, and `web` is dereferenced straight from ParseWebAddress.
  for (const SettingKey& row : kSettingKeys) {
    if (Status fits = CheckSettingValue(row, values[row.key]); !fits) {
      return Status::Error(path + ": " + row.key + "=" +
                           EscapedDeviceText(ShownSettingValue(
                               row.kind == SettingKind::kHttpUrl ? MaskUserinfo(values[row.key])
                                                                 : values[row.key],
                               s)) +
                           ": " +
                           fits.message());
    }
  }
  s.db = values["db"];
  s.vidpid = VidPidsOf(values["vidpid"]);
  s.stuck_seconds = platform::ParseDecimal(values["stuck_seconds"]);
  s.kill_stuck = values["kill_stuck"] == "1";
  s.power_cycle = values["power_cycle"] == "1";
  s.ports = platform::ParseDecimal(values["ports"]);
  s.dashboard_fade_minutes = platform::ParseDecimal(values["dashboard_fade_minutes"]);
  s.retry_transient = platform::ParseDecimal(values["retry_transient"]);
  s.hub_runs = platform::ParseDecimal(values["hub_runs"]);
  s.hub_stagger_ms = platform::ParseDecimal(values["hub_stagger_ms"]);
  if (!values["web"].empty()) s.web = *ParseWebAddress(values["web"]);
  s.require_signed = values["require_signed"] == "1";
  s.revoked_keys = values["revoked_keys"];
  s.log_keep_days = platform::ParseDecimal(values["log_keep_days"]);
  s.alert_failures_in_row = platform::ParseDecimal(values["alert_failures_in_row"]);
  s.alert_yield_percent = platform::ParseDecimal(values["alert_yield_percent"]);
  s.alert_yield_units = platform::ParseDecimal(values["alert_yield_units"]);
  s.alert_stuck = values["alert_stuck"] == "1";
  s.alert_pending_seconds = platform::ParseDecimal(values["alert_pending_seconds"]);
  s.alert_db_away_seconds = platform::ParseDecimal(values["alert_db_away_seconds"]);
  s.alert_url = values["alert_url"];
  s.mes_url = values["mes_url"];
  s.http_timeout_seconds = platform::ParseDecimal(values["http_timeout_seconds"]);
  if (Status st = CheckTokenTransport(path, "alert_url", s.alert_url, "alert_token", s.alert_token);
      !st) {
    return st;
  }
  if (Status st = CheckTokenTransport(path, "mes_url", s.mes_url, "mes_token", s.mes_token); !st) {
    return st;
  }
  s.require_label = values["require_label"] == "1";
  // These key names are not known beforehand, so the section is listed rather than looked up; file
  // order and repeated names are kept.
  s.trusted_keys = SectionLines(text, "trusted_keys");
  s.line_sync = values["line_sync"] == "1";
  if (s.line_sync && s.db.empty()) {
    return Status::Error(path +
                         ": line_sync=1: the line's package set comes from db=, which is "
                         "empty: set db=postgresql://... or line_sync=0");
  }
  // Comes after the secrets are in `s`, which ParsePortMap needs to mask the line it quotes in an
  // error.
  if (Status st = ParsePortMap(path, text, &s); !st) return st;
  return s;
}

StatusOr<Settings> LoadSettings(FileSystem& fs, const std::string& dir) {
  const StatusOr<std::string> text = ReadSettingsText(fs, dir);
  if (!text.ok()) return text.status();
  return ParseSettings(SettingsPath(dir), *text);
}

std::string InitialSettingsText() {
  std::string text =
      "; The station's settings. A key that is missing, empty or commented out\r\n"
      "; takes its default, shown after its ';'. Remove the ';' to choose a value.\r\n"
      "[STATION]\r\n";
  for (const SettingKey& row : kSettingKeys) {
    // Each row gives its meaning as a comment and then the key with its default, commented out. A
    // fresh file therefore sets nothing, and the defaults stay those of kSettingKeys.
    text += std::string("; ") + row.meaning + "\r\n;" + row.key + "=" + row.default_value + "\r\n";
  }
  return text +
         "; A terminal's physical id = its port. Lines written here by hand stay;\r\n"
         "; the station adds the ports it assigns (hollowstave ports DIR lists them).\r\n"
         "[PORTS]\r\n";
}

std::vector<std::string> UnknownSettingWarnings(const std::string& text) {
  std::vector<std::string> warnings;
  // Goes by lines and not by lookups, since a lookup cannot reveal a key nobody asks for. An
  // unknown key written twice is warned about twice.
  for (const auto& [key, value] : SectionLines(text, "station")) {
    bool known = false;
    for (const SettingKey& row : kSettingKeys) {
      // Keys match without regard to case, as the profile reader's do.
      known = known || strcasecmp(row.key, key.c_str()) == 0;
    }
    if (known) continue;
    std::string warning =
        QuotedDeviceText(key) + " in [STATION] is no setting of the station; it is ignored";
    if (const SettingKey* nearest = NearestKey(key)) {
      warning += std::string(" (did you mean ") + nearest->key + "?)";
    }
    warnings.push_back(warning);
  }
  return warnings;
}

StatusOr<std::vector<std::string>> SecretSettingKeys(FileSystem& fs, const std::string& dir) {
  const StatusOr<std::string> text = ReadSettingsText(fs, dir);
  if (!text.ok()) return text.status();
  // Looks the keys up without ParseSettings, so the secrets are also found in a file whose other
  // values would be refused.
  const platform::Profile profile = platform::Profile::Parse(*text);
  const std::string db = profile.Find("STATION", "db").value_or("");
  std::vector<std::string> secret;
  // A db URI counts as secret only when masking changes it; one with nothing to mask is not
  // listed.
  if (!db.empty() && MaskUri(db) != db) secret.push_back("db");
  for (const char* key : {"web_token", "alert_token", "mes_token"}) {
    if (!profile.Find("STATION", key).value_or("").empty()) secret.push_back(key);
  }
  return secret;
}

namespace {

std::string PortBookPath(const std::string& dir) { return dir + "/" + kPortBookFile; }

// DIR/ports.seen, one line per port the station assigned: its [PORTS] key,
// the port and the time last seen (ms since the epoch), between blanks.
// Lines that do not read so are left out: their ports count as pinned.
std::map<std::string, MappedPort> ReadPortBook(FileSystem& fs, const std::string& dir) {
  std::map<std::string, MappedPort> book;
  if (fs.KindOf(PortBookPath(dir), Links::kNoFollow) == PathKind::kMissing) return book;
  // A book that cannot be read counts as empty. ReadPortMap then takes every port as pinned, so
  // PortFor gives none of them to another terminal.
  const StatusOr<std::string> text = fs.ReadFile(PortBookPath(dir));
  std::istringstream in(text.ok() ? *text : std::string());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    MappedPort entry{0, true, 0};
    std::string rest;
    // Exactly three fields: "5%25%61 3 1000" is port 3, last seen at 1000. The '#' lines
    // WritePortBook puts on top drop out here, as their second word is no number.
    if (fields >> key >> entry.port >> entry.last_seen_ms && !(fields >> rest)) {
      book[PhysicalIdOfPortKey(key)] = entry;
    }
  }
  return book;
}

Status WritePortBook(FileSystem& fs, const std::string& dir,
                     const std::map<std::string, MappedPort>& map) {
  std::string text =
      "# The ports this station assigned itself, from station.ini's [PORTS]: key, port and\n"
      "# when last seen (ms since 1970, UTC). Written by the station; see hollowstave ports.\n";
  for (const auto& [id, mapped] : map) {
    if (!mapped.assigned) continue;
    // Escaping the blanks is what lets the reader take the key as one word. Pinned ports are left
    // out above, since absence from the book is what marks them as pinned.
    text += PortKey(id, true) + " " + std::to_string(mapped.port) + " " +
            std::to_string(mapped.last_seen_ms) + "\n";
  }
  return fs.WriteFileWhole(PortBookPath(dir), text, 0644);
}

// station.ini's `text` without the [PORTS] lines of `ids`, the rest as it
// was; each [PORTS] key is read back as the physical id it stands for.
std::string WithoutPortLines(const std::string& text, const std::set<std::string>& ids) {
  std::string out;
  bool inside = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // `end` lies past the '\n', so kept lines are copied with their own line ending; a last line
    // without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = Trim(text.substr(start, end - start));
    if (!line.empty() && line[0] == '[') {
      inside = strncasecmp(line.c_str(), "[ports]", 7) == 0;
    }
    const size_t eq = line.find('=');
    // Keys are compared after decoding, so a line is found whichever form of PortKey wrote it.
    // Commented lines stay. On a blank line line[0] is the string's terminating null, which is
    // valid to read.
    const bool drop = inside && line[0] != ';' && eq != std::string::npos &&
                      ids.count(PhysicalIdOfPortKey(Trim(line.substr(0, eq))));
    if (!drop) out += text.substr(start, end - start);
    start = end;
  }
  return out;
}

}  // namespace

std::map<std::string, MappedPort> ReadPortMap(FileSystem& fs, const std::string& dir,
                                              const std::map<std::string, int>& ports_section) {
  const std::map<std::string, MappedPort> book = ReadPortBook(fs, dir);
  std::map<std::string, MappedPort> map;
  for (const auto& [id, port] : ports_section) {
    auto it = book.find(id);
    // [PORTS] decides and the book only adds to it. If the book says 3 and the line now says 5,
    // the line was changed since, and the port counts as pinned. Ids found only in the book are
    // dropped.
    map[id] = it != book.end() && it->second.port == port ? it->second : MappedPort{port, false, 0};
  }
  return map;
}

Status ForgetPort(FileSystem& fs, const std::string& dir, const std::string& physical_id) {
  const StatusOr<std::string> text = ReadSettingsText(fs, dir);
  if (!text.ok()) return text.status();
  // Parsed before anything is written, so a file with a bad setting is refused and left as it was.
  const StatusOr<Settings> settings = ParseSettings(SettingsPath(dir), *text);
  if (!settings.ok()) return settings.status();
  std::map<std::string, MappedPort> map = ReadPortMap(fs, dir, settings->port_map);
  if (!map.erase(physical_id)) {
    return Status::Error(QuotedDeviceText(physical_id) + " has no port in " + SettingsPath(dir));
  }
  // The settings file goes first. If the book then fails to be written, its leftover entry is
  // harmless, as ReadPortMap ignores ids without a [PORTS] line. The other way round, a failure
  // would leave the line without its book entry, and the port would turn into a pinned one.
  if (Status st = fs.RewriteFile(SettingsPath(dir), WithoutPortLines(*text, {physical_id}),
                                 kSettingsFileMode);
      !st) {
    return st;
  }
  return WritePortBook(fs, dir, map);
}

PortMap::PortMap(FileSystem& fs, std::string dir, int ports, std::map<std::string, MappedPort> map)
    : fs_(fs), dir_(std::move(dir)), ports_(ports), map_(std::move(map)) {}

StatusOr<int> PortMap::PortFor(const std::string& physical_id, int64_t now_ms,
                               const std::function<bool(int)>& in_use) {
  // A known terminal keeps its port, but this can still fail: Find refuses a port beyond `ports_`.
  if (map_.count(physical_id)) return Find(physical_id, now_ms);
  std::set<int> used;
  for (const auto& [id, mapped] : map_) used.insert(mapped.port);
  for (int port = 1; port <= ports_; ++port) {
    // The lowest free number is taken: with ports 1, 2 and 4 in the map, the next terminal gets 3.
    // Pinned ports count as used even while their terminal is absent.
    if (!used.count(port)) return Assign(physical_id, port, now_ms);
  }
  // Every port is in the map: the assigned one seen longest ago is given
  // again, unless its terminal is attached or its worker runs.
  const std::string* oldest = nullptr;
  for (const auto& [id, mapped] : map_) {
    // Pinned ports are never taken back. One beyond `ports_` is passed over too, since Find would
    // refuse it at the new terminal's next request.
    if (!mapped.assigned || mapped.port > ports_ || in_use(mapped.port)) continue;
    if (!oldest || mapped.last_seen_ms < map_.at(*oldest).last_seen_ms) oldest = &id;
  }
  if (!oldest) return NoneFree(physical_id);
  // `oldest` points at a key inside the map, so the port and the id are copied out before erase
  // destroys both. The entry in `removed_` makes Save drop the old terminal's line.
  const int port = map_.at(*oldest).port;
  removed_.push_back(*oldest);
  map_.erase(*oldest);
  return Assign(physical_id, port, now_ms);
}

// Gives no new port. It notes the time for assigned ports only, as PortFor compares those times to
// choose which one to give again; a pinned port needs none.
StatusOr<int> PortMap::Find(const std::string& physical_id, int64_t now_ms) {
  auto it = map_.find(physical_id);
  if (it == map_.end()) return Status::Error(physical_id + " has no port");
  if (it->second.port > ports_) {
    return Status::Error(physical_id + " is mapped to port " + std::to_string(it->second.port) +
                         ", beyond the station's " + std::to_string(ports_) +
                         " ports: change its line in " + SettingsPath(dir_) +
                         "'s [PORTS] or raise ports=");
  }
  if (it->second.assigned) {
    it->second.last_seen_ms = now_ms;
    seen_changed_ = true;
  }
  return it->second.port;
}

int PortMap::Assign(const std::string& physical_id, int port, int64_t now_ms) {
  // Memory only: the id waits in `unsaved_` until Save writes its line, while the port is valid at
  // once.
  map_[physical_id] = MappedPort{port, true, now_ms};
  unsaved_.push_back(physical_id);
  seen_changed_ = true;
  return port;
}

Status PortMap::NoneFree(const std::string& physical_id) const {
  return Status::Error("every one of the " + std::to_string(ports_) +
                       " ports is pinned in station.ini or holds an attached terminal; " +
                       physical_id + " gets none. Free a port with hollowstave ports " + dir_ +
                       " forget ID (after the station stops), or raise ports= in " +
                       SettingsPath(dir_));
}

Status PortMap::Save() {
  if (!unsaved_.empty() || !removed_.empty()) {
    // The file is read afresh, so lines changed by hand since the station started are kept.
    const StatusOr<std::string> read = ReadSettingsText(fs_, dir_);
    if (!read.ok()) return read.status();
    const std::set<std::string> removed(removed_.begin(), removed_.end());
    // Old lines go before new ones are added. An id that lost its port and was given another one
    // is in both lists, and the reverse order would delete its new line.
    std::string text = WithoutPortLines(*read, removed);
    for (const std::string& id : unsaved_) {
      if (!map_.count(id)) continue;  // given and taken back before this save
      // The profile writer would take a key that differs only in case for
      // this one and overwrite it.
      std::string key = PortKey(id);
      // With "ab" and "AB" both in the map, "AB" is written as "%41%42", which no longer equals
      // "ab" without regard to case. PhysicalIdOfPortKey reads both forms back alike.
      for (const auto& [other, mapped] : map_) {
        if (other != id && ::strcasecmp(PortKey(other).c_str(), key.c_str()) == 0) {
          key = PortKey(id, true);
        }
      }
      text = platform::UpdateProfileText(text, "PORTS", key, std::to_string(map_.at(id).port));
    }
    if (Status st = fs_.RewriteFile(SettingsPath(dir_), text, kSettingsFileMode); !st) {
      return Status::Error(SettingsPath(dir_) + ": cannot save the ports given: " + st.message() +
                           "; they hold until the station stops");
    }
    // Cleared only once the file is written: after a failure both lists remain, and the next Save
    // tries the same changes again.
    unsaved_.clear();
    removed_.clear();
  }
  // A call with nothing new writes no file. When only a last-seen time changed, the block above is
  // skipped and just the book is written.
  if (!std::exchange(seen_changed_, false)) return Status::Ok();
  return WritePortBook(fs_, dir_, map_);
}

}  // namespace station
