// Options of a simulated terminal: parsing of command-line options, of the
// config file that holds the same options, and of fault descriptions.
#include "tools/devsim/device_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "fastboot/usb_path.h"

namespace devsim {
namespace {

// Reads a whole string as a number no larger than `max` and writes `out` only on success. Base 0
// lets the prefix choose the notation: "0x100000" is hexadecimal, "010" is octal 8 and "10" is
// decimal.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull skips leading blanks and negates a number after '-', so "-1" would come back as the
  // largest unsigned value instead of an error.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    return false;
  }
  // strtoull reports overflow through errno and leaves it alone on success, so an older error must
  // be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Builds the id digit by digit, in either letter case and without a "0x" prefix, because 'x' is no
// digit: "2AB" goes 2, 42, 683, which is 0x2ab. The limit of four digits keeps the value within 16
// bits, so the final cast loses nothing.
bool ParseHexId(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 4) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

// "NAME=TEXT": the variable name must be non-empty; the text may be empty.
bool SplitVariable(const std::string& value, std::string* name,
                   std::string* text, std::string* error) {
  // Only the first '=' separates, so "version=a=b" gives the text "a=b".
  size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0) {
    *error = "expected NAME=TEXT, got '" + value + "'";
    return false;
  }
  *name = value.substr(0, eq);
  *text = value.substr(eq + 1);
  if (text->size() > kMaxStatusText) {
    *error = "text of '" + *name + "' is longer than 60 bytes";
    return false;
  }
  return true;
}

struct KindName {
  const char* name;
  FaultKind kind;
};
// ParseFault looks kinds up here by their exact spelling; a kind without a row cannot be asked for
// in a fault description.
constexpr KindName kKindNames[] = {
    {"fail", FaultKind::kFail},
    {"silence", FaultKind::kSilence},
    {"hangup", FaultKind::kHangup},
    {"cut", FaultKind::kCut},
    {"drop", FaultKind::kDrop},
    {"short", FaultKind::kShortStatus},
    {"unknown", FaultKind::kUnknownStatus},
    {"data", FaultKind::kUnexpectedData},
    {"oversize", FaultKind::kOversizeData},
    {"undersize", FaultKind::kUndersizeData},
    {"flood", FaultKind::kFlood},
};

// ParseFault uses this to refuse at=final for the kinds that shape the DATA reply or cut the data
// short, since both come before the final status.
bool DownloadOnly(FaultKind kind) {
  return kind == FaultKind::kCut || kind == FaultKind::kOversizeData ||
         kind == FaultKind::kUndersizeData;
}

// Checks the value of a fault against its kind.
bool ValidateFaultValue(const Fault& f, std::string* error) {
  // An absent value reads as empty here, so a case that must tell "no value" from "value=" tests
  // f.value itself.
  const std::string& v = f.value ? *f.value : std::string();
  uint64_t n = 0;
  switch (f.kind) {
    case FaultKind::kHangup:
    case FaultKind::kCut:
      // Zero counts as a number, so "cut download:* value=0" is accepted, while "value=" with
      // nothing behind it fails in ParseUnsigned.
      if (!f.value || !ParseUnsigned(v, UINT32_MAX, &n)) {
        *error = "fault needs value=<number>";
        return false;
      }
      return true;
    case FaultKind::kOversizeData:
    case FaultKind::kUndersizeData:
    case FaultKind::kUnexpectedData:
      if (f.value && !ParseUnsigned(v, UINT32_MAX, &n)) {
        *error = "fault value must be a size";
        return false;
      }
      return true;
    case FaultKind::kShortStatus:
      // Four bytes would already hold a whole status code, so 3 is the longest short packet. An
      // empty value passes.
      if (f.value && v.size() >= 4) {
        *error = "a short status has under 4 bytes";
        return false;
      }
      return true;
    case FaultKind::kUnknownStatus:
      // 64 is the four-letter code plus kMaxStatusText bytes of text.
      if (f.value && (v.size() < 4 || v.size() > 64)) {
        *error = "an unknown status packet has 4 to 64 bytes";
        return false;
      }
      return true;
    case FaultKind::kFail:
      if (v.size() > kMaxStatusText) {
        *error = "FAIL text is longer than 60 bytes";
        return false;
      }
      return true;
    case FaultKind::kFlood:
      if (v.size() > kMaxStatusText) {
        *error = "INFO text is longer than 60 bytes";
        return false;
      }
      return true;
    case FaultKind::kSilence:
    case FaultKind::kDrop:
      return true;
  }
  // The switch names every kind and has no default, so a compiler can warn when a new one is left
  // out; this return covers values outside the enumeration.
  return true;
}

}  // namespace

// Builds the map in three layers whose order matters: defaults, then removal of the unset names,
// then the user's variables. Because the user's come last, "--unset version --var version=2"
// answers 2.
std::map<std::string, Variable> EffectiveVariables(const DeviceOptions& o) {
  std::map<std::string, Variable> vars;
  char limit[16];
  // Ten characters and the terminator, such as 0x20000000, fit the 16-byte buffer.
  std::snprintf(limit, sizeof limit, "0x%08x", o.download_limit);
  vars["version"].text = "0.4";
  vars["product"].text = "hollowstave-sim";
  // A status packet carries at most 60 bytes of text: a longer serial
  // number answers its first 60.
  vars["serialno"].text = o.serial.substr(0, kMaxStatusText);
  vars["secure"].text = "no";
  vars["max-download-size"].text = limit;
  for (const auto& name : o.unset) vars.erase(name);
  for (const auto& [name, var] : o.variables) {
    if (var.answered) {
      // Replaces a default entry whole, including its INFO lines and the choice of OKAY or FAIL.
      vars[name] = var;
    } else if (vars.count(name)) {
      // Only INFO lines were given, so the default text stays as the answer.
      vars[name].info = var.info;
    }
    // INFO lines for a variable nobody answers leave it unknown.
  }
  return vars;
}

// Splits the text into words first, then reads kind and pattern by position and the rest by name,
// and checks combinations last. "fail flash:system* n=2 value=partition locked" becomes the words
// fail, flash:system* and n=2, and the value "partition locked".
std::optional<Fault> ParseFault(const std::string& spec, std::string* error) {
  // Words separated by blanks; value= swallows the rest of the text.
  std::vector<std::string> words;
  std::optional<std::string> value;
  size_t pos = 0;
  while (pos < spec.size()) {
    while (pos < spec.size() && spec[pos] == ' ') ++pos;
    if (pos >= spec.size()) break;
    // Recognised only once kind and pattern are in place, so a pattern may itself begin with
    // "value=". Whatever follows, even " n=2", belongs to the value.
    if (words.size() >= 2 && spec.compare(pos, 6, "value=") == 0) {
      value = spec.substr(pos + 6);
      break;
    }
    size_t end = spec.find(' ', pos);
    if (end == std::string::npos) end = spec.size();
    words.push_back(spec.substr(pos, end - pos));
    pos = end;
  }
  if (words.size() < 2) {
    *error = "fault '" + spec + "': expected KIND PATTERN [n=N] [at=STAGE] [value=TEXT]";
    return std::nullopt;
  }
  Fault f;
  bool known = false;
  for (const auto& k : kKindNames) {
    if (words[0] == k.name) {
      f.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    *error = "fault '" + spec + "': unknown kind '" + words[0] + "'";
    return std::nullopt;
  }
  f.pattern = words[1];
  // The star is removed and remembered in `prefix`; a lone "*" leaves an empty prefix.
  if (!f.pattern.empty() && f.pattern.back() == '*') {
    f.prefix = true;
    f.pattern.pop_back();
  }
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    uint64_t n = 0;
    // Zero means every match inside Fault, so only "n=*" may produce it; a written "n=0" fails the
    // n > 0 test below and is refused as unreadable.
    if (w == "n=*") {
      f.occurrence = 0;
    } else if (w.rfind("n=", 0) == 0 && ParseUnsigned(w.substr(2), INT32_MAX, &n) && n > 0) {
      f.occurrence = static_cast<int>(n);
    } else if (w == "at=reply") {
      f.stage = FaultStage::kReply;
    } else if (w == "at=final") {
      f.stage = FaultStage::kFinal;
    } else {
      *error = "fault '" + spec + "': cannot read '" + w + "'";
      return std::nullopt;
    }
  }
  f.value = value;
  // Checked after the loop, because at=final may stand anywhere behind the pattern and a later at=
  // overrides an earlier one.
  if (DownloadOnly(f.kind) && f.stage == FaultStage::kFinal) {
    *error = "fault '" + spec + "': this kind acts on the reply to a download";
    return std::nullopt;
  }
  std::string why;
  if (!ValidateFaultValue(f, &why)) {
    *error = "fault '" + spec + "': " + why;
    return std::nullopt;
  }
  return f;
}

// Lists the flags; any other name, known or not, counts as taking a value. An unknown "--colour
// blue" therefore takes "blue" along before ApplyOption reports it. A new flag has to be added
// here as well as there.
bool OptionTakesValue(const std::string& name) {
  return name != "discard" && name != "no-socket" && name != "help" && name != "bus";
}

// Changes `o` one option at a time, so a repeated single-valued option keeps its last value while
// faults and INFO lines pile up. Whole numbers go through `n` and are checked against the range of
// their field before the narrowing cast.
bool ApplyOption(DeviceOptions& o, const std::string& name,
                 const std::string& value, std::string* error) {
  uint64_t n = 0;
  std::string var, text;
  // The file's options take effect at this point of the command line: they override what came
  // before and yield to what follows. LoadConfigFile refuses a nested "config", so the recursion
  // goes one level deep.
  if (name == "config") return LoadConfigFile(o, value, error);
  if (name == "serial") {
    o.serial = value;
    // Brings back the strict character check, so whichever serial option comes last decides both
    // the text and its rules.
    o.serial_any_bytes = false;
  } else if (name == "serial-bytes") {
    const std::optional<std::string> bytes = fastboot::UnescapeInstance(value);
    if (!bytes) {
      *error = "--serial-bytes takes text with %XX escapes (a '%' must start one)";
      return false;
    }
    o.serial = *bytes;
    o.serial_any_bytes = true;
  } else if (name == "vid" || name == "pid") {
    if (!ParseHexId(value, name == "vid" ? &o.vendor_id : &o.product_id)) {
      *error = "--" + name + " takes up to four hexadecimal digits";
      return false;
    }
  } else if (name == "device-dir") {
    o.device_dir = value;
  } else if (name == "no-socket") {
    o.register_socket = false;
  } else if (name == "tcp") {
    if (!ParseUnsigned(value, 65535, &n)) {
      *error = "--tcp takes a port number (0 for any)";
      return false;
    }
    // Zero is a real setting, any free port; TCP off is the default -1, which no --tcp value can
    // produce.
    o.tcp_port = static_cast<int>(n);
  } else if (name == "partitions") {
    o.partitions_dir = value;
  } else if (name == "discard") {
    o.discard = true;
  } else if (name == "transcript") {
    o.transcript_path = value;
  } else if (name == "max-download") {
    if (!ParseUnsigned(value, UINT32_MAX, &n)) {
      *error = "--max-download takes a byte count below 4 GiB";
      return false;
    }
    o.download_limit = static_cast<uint32_t>(n);
  } else if (name == "var" || name == "var-fail" || name == "var-info") {
    if (!SplitVariable(value, &var, &text, error)) return false;
    auto [it, added] = o.variables.try_emplace(var);
    Variable& v = it->second;
    if (name == "var-info") {
      // A variable known only by its INFO lines must not hide the default answer. If --var came
      // earlier, the entry already exists and stays answered.
      if (added) v.answered = false;
      v.info.push_back(text);
    } else {
      // INFO lines already collected are kept, so --var and --var-info work in either order.
      v.answered = true;
      v.fail = name == "var-fail";
      v.text = text;
    }
  } else if (name == "unset") {
    o.unset.insert(value);
    // Without this, EffectiveVariables would put an earlier --var of the same name back.
    o.variables.erase(value);
  } else if (name == "fault") {
    auto f = ParseFault(value, error);
    if (!f) return false;
    o.faults.push_back(*f);
  } else if (name == "max-connections") {
    if (!ParseUnsigned(value, INT32_MAX, &n)) {
      *error = "--max-connections takes a count";
      return false;
    }
    o.max_connections = static_cast<int>(n);
  } else if (name == "bus") {
    o.bus = true;
  } else if (name == "return-after" || name == "bootloader-delay") {
    // A minus sign is refused, so "never come back" (-1) is reached only by leaving --return-after
    // out.
    if (!ParseUnsigned(value, INT32_MAX, &n)) {
      *error = "--" + name + " takes milliseconds";
      return false;
    }
    (name == "return-after" ? o.return_after_ms : o.bootloader_delay_ms) = static_cast<int>(n);
  } else if (name == "bootloader-version") {
    o.bootloader_version = value;
  } else if (name == "link-rate" || name == "flash-rate") {
    double rate = 0;
    if (!ParseRate(value, &rate)) {
      *error = "--" + name + " takes bytes per second, e.g. " + (name == "link-rate" ? "40M" : "30M");
      return false;
    }
    (name == "link-rate" ? o.link.rate : o.link.write_rate) = rate;
  } else if (name == "link-latency") {
    char* end = nullptr;
    const double us = std::strtod(value.c_str(), &end);
    // Written as !(us >= 0) so that NaN, which strtod can read from text, is refused along with
    // negative numbers. The upper limit is 1000 seconds.
    if (value.empty() || *end != '\0' || !(us >= 0) || us > 1e9) {
      *error = "--link-latency takes microseconds";
      return false;
    }
    o.link.latency_us = us;
  } else if (name == "hub") {
    // "--hub=" arrives here with an empty value, which ValidateOptions would take for no hub at
    // all.
    if (value.empty()) {
      *error = "--hub takes a name";
      return false;
    }
    o.link.hub = value;
  } else if (name == "time-limit") {
    char* end = nullptr;
    double s = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(s >= 0)) {
      *error = "--time-limit takes seconds";
      return false;
    }
    o.time_limit_seconds = s;
  } else {
    *error = "unknown option '" + name + "'";
    return false;
  }
  return true;
}

// Applies the lines from top to bottom and stops at the first bad one; options from the lines
// before it stay in `o`.
bool LoadConfigFile(DeviceOptions& o, const std::string& path,
                    std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in a message is the real position in the
    // file.
    ++number;
    // With CRLF line ends, getline leaves the '\r' on the last value or on a flag's name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t name_end = line.find_first_of(" \t", start);
    // When nothing follows the name, name_end is npos and the length is huge; substr cuts it at
    // the end of the line.
    std::string name = line.substr(start, name_end - start);
    std::string value;
    if (name_end != std::string::npos) {
      size_t value_start = line.find_first_not_of(" \t", name_end);
      // Blanks inside and after the value are kept: "var version=1.2.3 A B" passes on
      // "version=1.2.3 A B".
      if (value_start != std::string::npos) value = line.substr(value_start);
    }
    std::string why;
    if (name == "config") {
      why = "a config file cannot include another";
    } else if (!OptionTakesValue(name) && !value.empty()) {
      why = "'" + name + "' takes no value";
    } else if (OptionTakesValue(name) && name_end == std::string::npos) {
      why = "'" + name + "' needs a value";
    } else if (ApplyOption(o, name, value, &why)) {
      continue;
    }
    *error = path + ":" + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

bool ParseCommandLine(DeviceOptions& o, const std::vector<std::string>& args,
                      bool* help, std::string* error) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      *error = "unexpected argument '" + a + "'";
      return false;
    }
    std::string name = a.substr(2);
    std::string value;
    size_t eq = name.find('=');
    bool inline_value = eq != std::string::npos;
    // Splits at the first '=' only: "--var=version=1.2" gives the name "var" and the value
    // "version=1.2".
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Ends parsing at once; options before it have been applied and those after it are not looked
    // at.
    if (name == "help") {
      *help = true;
      return true;
    }
    if (OptionTakesValue(name) && !inline_value) {
      if (i + 1 >= args.size()) {
        *error = "--" + name + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even when it begins with "--", and ++i keeps the
      // loop from reading it as an option.
      value = args[++i];
    } else if (!OptionTakesValue(name) && inline_value) {
      *error = "--" + name + " takes no value";
      return false;
    }
    if (!ApplyOption(o, name, value, error)) return false;
  }
  return true;
}

// Meant for the finished options, since several rules tie two or more of them together and they
// may be given in any order. The first broken rule supplies the message.
bool ValidateOptions(const DeviceOptions& o, std::string* error) {
  const std::string& s = o.serial;
  if (o.serial_any_bytes) {
    // The serial becomes a file name in the device directory (after
    // "vvvv_pppp_"), and a USB string descriptor holds 126 UTF-16 units
    // (the USB front says so for what it cannot carry).
    constexpr size_t kLongestSocketSerial = NAME_MAX - 10;
    // An empty serial or a NUL is refused either way; '/' and the length matter only when the
    // serial names a socket. With NAME_MAX at 255 the limit is 245 bytes.
    if (s.empty() || s.find('\0') != std::string::npos ||
        (o.register_socket && (s.find('/') != std::string::npos || s.size() > kLongestSocketSerial))) {
      *error = "--serial-bytes must give 1 to " + std::to_string(kLongestSocketSerial) +
               " bytes, none of them NUL or (for the device directory) '/'";
      return false;
    }
  }
  // The serial becomes a file name in the device directory and the text
  // between two '#' of an interface path.
  // It is also the serialno answer, so it must fit a status packet.
  bool serial_ok = o.serial_any_bytes || (!s.empty() && s.size() <= kMaxStatusText && s[0] != '.');
  // Unsigned, so bytes from 0x80 up compare above 0x7f instead of as negative numbers. For
  // --serial-bytes the loop runs over an empty string and checks nothing.
  for (unsigned char c : o.serial_any_bytes ? std::string() : s) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '#') serial_ok = false;
  }
  if (!serial_ok) {
    *error = "serial '" + s + "' must be 1 to 60 printable characters without "
             "blanks, '/', '\\' or '#', not starting with '.'";
    return false;
  }
  if (o.partitions_dir.empty() && !o.discard) {
    *error = "give --partitions DIR, or --discard to store nothing";
    return false;
  }
  if (!o.register_socket && o.tcp_port < 0) {
    *error = "--no-socket needs --tcp PORT";
    return false;
  }
  // --flash-rate alone does not count, because it sets the write speed and not the link.
  if (!o.link.hub.empty() && !(o.link.rate > 0 || o.link.latency_us > 0)) {
    *error = "--hub needs --link-rate or --link-latency: the hub shares the link";
    return false;
  }
  // Looks only at the field, so a directory taken from the environment has to be in device_dir
  // before this call.
  if (!o.link.hub.empty() && o.device_dir.empty()) {
    *error = "--hub needs a device directory, where the hub's bus is kept";
    return false;
  }
  return true;
}

// Adjacent literals join into one string of static lifetime, so the caller frees nothing. The
// defaults are typed out here and have to be kept in step with device_config.h.
const char* UsageText() {
  return
      "usage: hs-devsim [options]\n"
      "  --config FILE          read options from FILE, one per line\n"
      "  --serial TEXT          serial number (default HSSIM0001)\n"
      "  --serial-bytes TEXT    serial number of any bytes, each %XX one byte\n"
      "  --vid HEX, --pid HEX   USB ids (default 18d1, 4ee0)\n"
      "  --device-dir DIR       device directory (default from the environment)\n"
      "  --no-socket            do not register in the device directory\n"
      "  --tcp PORT             also listen on 127.0.0.1:PORT (0: any)\n"
      "  --partitions DIR       keep flashed partitions as files in DIR\n"
      "  --discard              receive downloads but store nothing\n"
      "  --transcript FILE      write every command received to FILE\n"
      "  --max-download BYTES   download buffer (default 0x20000000)\n"
      "  --var NAME=TEXT        getvar:NAME answers OKAY TEXT\n"
      "  --var-fail NAME=TEXT   getvar:NAME answers FAIL TEXT\n"
      "  --var-info NAME=TEXT   getvar:NAME sends INFO TEXT first (repeatable)\n"
      "  --unset NAME           remove a default variable\n"
      "  --fault SPEC           KIND PATTERN [n=N|n=*] [at=reply|final] [value=TEXT]\n"
      "                         kinds: fail silence hangup cut drop short\n"
      "                         unknown data oversize undersize flood\n"
      "  --link-rate BYTES/S    link speed, e.g. 40M (default: loopback's)\n"
      "  --link-latency US      microseconds per transfer (default 0)\n"
      "  --flash-rate BYTES/S   flash write speed, e.g. 30M (default: storage's)\n"
      "  --hub NAME             share the link with every terminal on hub NAME\n"
      "  --max-connections N    stop after serving N connections\n"
      "  --time-limit SECONDS   stop after this time\n"
      "  --bus                  leave the device directory on reboot, as a terminal\n"
      "                         leaves the bus; back after reboot-bootloader\n"
      "  --return-after MS      with --bus: come back MS after a reboot (default never)\n"
      "  --bootloader-delay MS  with --bus: back MS after reboot-bootloader (100)\n"
      "  --bootloader-version TEXT  version answered after a reboot-bootloader\n";
}

}  // namespace devsim
