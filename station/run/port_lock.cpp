/*
 * Keeps one lock file per port and, inside it, a description of the run on that port, so that a
 * later holder of the lock can learn what was left there. Take gets the lock, Left reads the
 * description, Describe replaces it and Clear empties it. The text is one key=value line per
 * field, and reading accepts it whole or not at all, so a half-written description counts as none.
 */
#include "station/run/port_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/profile.h"
#include "station/common/station_files.h"

namespace station {
namespace {

// The default for error is evaluated at each call, so call this straight after the failing system
// call, before anything else can change errno.
Status Failure(const std::string& what, const std::string& path, int error = errno) {
  return Status::Error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Device texts stay bytes: every value is written as hex, so no serial can
// end a line or forge a key.
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xe9 must give the indexes 14 and 9 ("e9"), where a
  // signed char could index below the array.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts lowercase digits only, which is what Hex writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Hex: "4131" gives 4*16+1=65 and 3*16+1=49, the text "A1". Empty input is a valid empty
// value, not a failure.
std::optional<std::string> Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string Describe(const HeldRun& run) {
  return "station_pid=" + Hex(std::to_string(run.station_pid)) + "\n" +
         "started_ms=" + Hex(std::to_string(run.started_ms)) + "\n" +
         "serial=" + Hex(run.serial) + "\n" + "physical_id=" + Hex(run.physical_id) + "\n" +
         "interface_path=" + Hex(run.interface_path) + "\n" +
         "result_path=" + Hex(run.result_path) + "\n" + "log_path=" + Hex(run.log_path) + "\n";
}

// Line order does not matter, unknown keys are ignored and a repeated key keeps its last value.
std::optional<HeldRun> Parse(const std::string& text) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    auto value = eq == std::string::npos ? std::nullopt : Unhex(line.substr(eq + 1));
    if (!value) return std::nullopt;
    fields[line.substr(0, eq)] = *value;
  }
  // Also catches a text cut exactly at a line end, which the newline check above lets through.
  for (const char* key : {"station_pid", "started_ms", "serial", "physical_id", "interface_path",
                          "result_path", "log_path"}) {
    if (!fields.count(key)) return std::nullopt;
  }
  HeldRun run;
  run.station_pid = platform::ParseDecimal(fields["station_pid"]);
  run.started_ms = std::strtoll(fields["started_ms"].c_str(), nullptr, 10);
  run.serial = fields["serial"];
  run.physical_id = fields["physical_id"];
  run.interface_path = fields["interface_path"];
  run.result_path = fields["result_path"];
  run.log_path = fields["log_path"];
  return run;
}

}  // namespace

StatusOr<std::unique_ptr<PortLock>> PortLock::Take(FileSystem& fs, const std::string& dir,
                                                   int port) {
  const std::string folder = dir + "/" + kPortLockFolder;
  if (Status made = fs.MakeDirectory(folder); !made.ok()) return made;
  const std::string path = folder + "/" + std::to_string(port) + ".lock";
  StatusOr<std::unique_ptr<FileLock>> lock = fs.TryLock(path, LockMode::kExclusive);
  if (!lock.ok()) return lock.status();
  // Success with a null pointer means that no lock was obtained though nothing failed, so callers
  // must test the pointer as well as the status.
  if (!*lock) return std::unique_ptr<PortLock>();
  return std::unique_ptr<PortLock>(new PortLock(std::move(*lock), path));
}

std::optional<HeldRun> PortLock::Left() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(descriptor(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does; Parse then rejects a partial
    // text.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text.empty() ? std::nullopt : Parse(text);
}

Status PortLock::Describe(const HeldRun& run) {
  // Qualified because the plain name would find this member instead of the function that builds
  // the text.
  const std::string text = station::Describe(run);
  // Emptied first, so a shorter description keeps no tail of a longer one.
  if (::ftruncate(descriptor(), 0) != 0) return Failure("write", path_);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(descriptor(), text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so ENOSPC stands in as the reason.
    if (n <= 0) return Failure("write", path_, n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  // The description must outlive a power cut as the orphan it names would.
  return ::fdatasync(descriptor()) == 0 ? Status::Ok() : Failure("write", path_);
}

// Empties the file but neither closes nor removes it, so the lock stays held; Left then returns
// nullopt.
Status PortLock::Clear() {
  return ::ftruncate(descriptor(), 0) == 0 ? Status::Ok() : Failure("clear", path_);
}

}  // namespace station
