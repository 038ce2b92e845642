// What a simulated terminal is: its identity, variables, download buffer,
// where it keeps partitions and its transcript, and the faults it plays.
// Filled from command-line options and from a config file of the same
// options, one per line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/devsim/link_model.h"

namespace devsim {

// Longest text a status packet can carry after its four-letter code.
inline constexpr size_t kMaxStatusText = 60;
inline constexpr uint32_t kDefaultDownloadLimit = 0x20000000;  // 512 MiB
inline constexpr uint16_t kDefaultVendorId = 0x18d1;
inline constexpr uint16_t kDefaultProductId = 0x4ee0;
inline constexpr const char* kDefaultSerial = "HSSIM0001";

// The answer to getvar:<name>: INFO packets in order, then OKAY or FAIL.
struct Variable {
  std::vector<std::string> info;
  bool answered = true;  // false: only INFO was given; the default answers
  bool fail = false;
  std::string text;
};

enum class FaultKind {
  kFail,            // FAIL with the fault's text
  kSilence,         // never answer again; keep the connection
  kHangup,          // silence, then disconnect after the value in ms
  kCut,             // download: disconnect after the value in bytes of data
  kDrop,            // disconnect instead of sending the status
  kShortStatus,     // a status packet of under 4 bytes (the value)
  kUnknownStatus,   // a status packet with an unknown code (the value)
  kUnexpectedData,  // DATA where no data is expected
  kOversizeData,    // download: DATA announcing more than requested
  kUndersizeData,   // download: DATA announcing less than requested
  kFlood,           // INFO lines (the value's text) without end, no status
};

// Which status of a command the fault replaces: the reply to the command,
// or (downloads only) the final status after the data.
enum class FaultStage { kReply, kFinal };

struct Fault {
  FaultKind kind = FaultKind::kFail;
  std::string pattern;  // the command, exactly, or its prefix when `prefix`
  bool prefix = false;
  int occurrence = 1;   // the Nth matching command; 0 means every one
  FaultStage stage = FaultStage::kReply;
  std::optional<std::string> value;
};

struct DeviceOptions {
  uint16_t vendor_id = kDefaultVendorId;
  uint16_t product_id = kDefaultProductId;
  std::string serial = kDefaultSerial;
  // Given as --serial-bytes: any bytes a terminal may report (blanks,
  // ',' '#' '=' '@', control characters, invalid UTF-8, up to the longest
  // name the device directory takes), checked only for what the medium
  // needs.
  bool serial_any_bytes = false;

  std::string device_dir;        // where to register; hs-devsim's default: the environment's
  bool register_socket = true;   // listen in the device directory
  int tcp_port = -1;             // -1: no TCP; 0: any free port

  std::string partitions_dir;    // where flash writes partition files
  bool discard = false;          // count downloads, store nothing
  std::string transcript_path;   // empty: the transcript is kept in memory only
  uint32_t download_limit = kDefaultDownloadLimit;

  std::map<std::string, Variable> variables;  // set by the user
  std::set<std::string> unset;                // defaults the user removed
  std::vector<Fault> faults;

  LinkOptions link;              // a real terminal's link and flash speed

  int max_connections = 0;       // stop after this many; 0: never
  double time_limit_seconds = 0; // the program stops after it; 0: never

  // On the bus, as a terminal is: a restart takes the device out of the
  // device directory. After "reboot" it comes back after return_after_ms
  // (never when negative: the simulator then ends); after
  // "reboot-bootloader" it comes back after bootloader_delay_ms, answering
  // `version` with bootloader_version when that is set.
  bool bus = false;
  int return_after_ms = -1;
  int bootloader_delay_ms = 100;
  std::string bootloader_version;
};

// The variables the device answers: defaults (version, product, serialno,
// secure, max-download-size) overlaid with the user's, minus the unset ones.
std::map<std::string, Variable> EffectiveVariables(const DeviceOptions& options);

// Applies one option (name without the leading dashes). Returns true, or
// false with a message in `error`. "config" reads a config file.
bool ApplyOption(DeviceOptions& options, const std::string& name,
                 const std::string& value, std::string* error);

// Whether an option takes a value ("discard" and "no-socket" do not).
bool OptionTakesValue(const std::string& name);

// Reads a config file: one option per line as "name value" ("name" alone
// for flags), blank lines and lines starting with '#' ignored. Returns
// true, or false with "path:line: message" in `error`.
bool LoadConfigFile(DeviceOptions& options, const std::string& path,
                    std::string* error);

// Parses "--name value" / "--name=value" arguments (argv[0] excluded).
// Returns true, or false with a message; sets `help` for --help.
bool ParseCommandLine(DeviceOptions& options,
                      const std::vector<std::string>& args, bool* help,
                      std::string* error);

// Parses a fault: "KIND PATTERN [n=N|n=*] [at=reply|at=final] [value=TEXT]",
// where value= takes the rest of the text and a trailing '*' in PATTERN
// makes it a prefix. Returns the fault, or nullopt with a message.
std::optional<Fault> ParseFault(const std::string& spec, std::string* error);

// Whether the options make a usable device (names valid, somewhere to
// store or discard data). Returns true, or false with a message.
bool ValidateOptions(const DeviceOptions& options, std::string* error);

// The usage text of hs-devsim.
const char* UsageText();

}  // namespace devsim
