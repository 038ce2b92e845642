// `hollowstave package add|list|remove`: firmware packages of a station
// directory.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/file_system.h"
#include "station/packages/packages.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave package add DIR FILE.zip [--slot N | --first] [--max-size SIZE]\n"
    "       hollowstave package list DIR\n"
    "       hollowstave package remove DIR N\n"
    "\n"
    "add     installs a firmware package (a zip holding newconfig.ini and its\n"
    "        images) into DIR/unzip/N: the lowest free slot of 1..49, the slot\n"
    "        given with --slot N (0..49; a package there is replaced), or slot 0,\n"
    "        the first package, with --first. The zip is checked before anything\n"
    "        changes: entries must stay in the slot and be files or folders, the\n"
    "        description must be one the worker can flash. SIZE bounds what the\n"
    "        package unpacks to (bytes, or with K, M or G; default 16G).\n"
    "list    shows each installed slot's version, groups and files.\n"
    "remove  removes the package of slot N.\n"
    "\n"
    "add and remove refuse while a worker runs (DIR/packages.lock is held).\n"
    "exit codes: 0 done, 1 failed (the zip or its description refused, a worker\n"
    "running, no such slot), 2 bad arguments\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// For work that was refused or failed, exit code 1. Bad arguments go through Usage() or their own
// message and return kExitUsage instead.
int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave package: %s\n", text.c_str());
  return kExitFailure;
}

// A slot number 0..49 in plain decimal.
std::optional<int> ParseSlot(const std::string& text) {
  // Two characters at most, so the sum below stays under 100 and cannot overflow. "07" is taken as
  // 7, while "-1" and "+3" fail on their first character.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // "50" gets through the digit loop and is refused here by the range.
  return value <= kLastSlot ? std::optional<int>(value) : std::nullopt;
}

// "123", "64K", "100M", "16G": a size above 0.
std::optional<uint64_t> ParseSize(const std::string& text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before each multiplication: value is at most 2^50 at that point, so ten times it plus
    // a digit still fits in 64 bits.
    if (value > (uint64_t{1} << 50)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // i is 0 when the text does not start with a digit, as in "M" alone. A size of zero is refused
  // too, however it is written.
  if (i == 0 || value == 0) return std::nullopt;
  constexpr std::pair<std::string_view, int> kUnits[] = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}};
  for (const auto& [unit, shift] : kUnits) {
    // What follows the digits must be exactly one of the units. "512M" stops at i = 3, leaves "M"
    // and gives 512 << 20 = 536870912; "4096" leaves nothing and is shifted by 0; "12KB" and "12k"
    // match no unit and are refused.
    if (text.substr(i) == unit) return value << shift;
  }
  return std::nullopt;
}

int Add(const Args& args) {
  std::vector<std::string> positional;
  std::optional<int> slot;  // none: the lowest free numbered slot
  uint64_t max_bytes = kDefaultMaxUnpackedBytes;
  // Starts at 1 because args[0] is the verb itself.
  for (size_t i = 1; i < args.size(); ++i) {
    // A slot can be chosen once. A second --slot, a --first after it, or a --slot with no word
    // behind it matches neither branch and ends in the "--" branch below as a usage error.
    if (args[i] == "--slot" && i + 1 < args.size() && !slot) {
      slot = ParseSlot(args[++i]);
      // Must return here: an empty slot passed on would mean the lowest free one, and the package
      // would land somewhere the user did not ask for.
      if (!slot) {
        std::fprintf(stderr, "hollowstave package: --slot wants 0..%d\n", kLastSlot);
        return kExitUsage;
      }
    } else if (args[i] == "--first" && !slot) {
      slot = kFirstSlot;
    } else if (args[i] == "--max-size" && i + 1 < args.size()) {
      const std::optional<uint64_t> size = ParseSize(args[++i]);
      if (!size) {
        std::fputs("hollowstave package: --max-size wants a size such as 4096, 512M or 16G\n",
                   stderr);
        return kExitUsage;
      }
      max_bytes = *size;
    } else if (args[i].starts_with("--")) {
      return Usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return Usage();
  const StatusOr<AddResult> added =
      AddPackage(FileSystem::Default(), positional[0], positional[1], slot, max_bytes);
  if (!added.ok()) return Fail(added.status().message());
  // The slot comes from the result and not from the option, since AddPackage picks it when none
  // was given.
  const std::string where = SlotDirectory(positional[0], added->slot);
  if (added->replaced) {
    std::printf("replaced the package of slot %d with %s (%s)\n", added->slot,
                positional[1].c_str(), where.c_str());
  } else {
    std::printf("installed the package %s into slot %d (%s)\n", positional[1].c_str(), added->slot,
                where.c_str());
  }
  return kExitOk;
}

int List(const Args& args) {
  if (args.size() != 2) return Usage();
  FileSystem& fs = FileSystem::Default();
  // Checked first so that a mistyped path gives an error and exit code 1 in place of a listing.
  if (!IsStationDirectory(fs, args[1])) {
    return Fail(args[1] + " is not a station directory (hollowstave init makes one)");
  }
  std::fputs(ListPackages(fs, args[1]).c_str(), stdout);
  return kExitOk;
}

int Remove(const Args& args) {
  if (args.size() != 3) return Usage();
  const std::optional<int> parsed = ParseSlot(args[2]);
  if (!parsed) {
    std::fprintf(stderr, "hollowstave package: the slot is 0..%d\n", kLastSlot);
    return kExitUsage;
  }
  const int slot = *parsed;
  FileSystem& fs = FileSystem::Default();
  // Nothing is printed to stdout and the remaining slots are not looked at unless the removal
  // succeeded.
  if (Status removed = RemovePackage(fs, args[1], slot); !removed) return Fail(removed.message());
  std::printf("removed the package of slot %d\n", slot);
  // Workers load the numbered packages from slot 1 upward, one after the
  // other: a hole leaves every package above it out.
  const std::vector<int> left = InstalledSlots(fs, args[1]);
  // back() is read as the highest slot left, which relies on InstalledSlots returning them in
  // ascending order. Removing 2 from 1, 2, 3 leaves 3 at the back and prints the note; removing 3
  // leaves 2 and stays quiet. Slot 0 lies outside the numbered run, so it makes no hole. The note
  // does not change the exit code.
  if (slot > 0 && !left.empty() && left.back() > slot) {
    std::fprintf(stderr,
                 "hollowstave package: note: slot %d is empty now while slot %d holds a "
                 "package; `package add` fills the lowest free slot\n",
                 slot, left.back());
  }
  return kExitOk;
}

}  // namespace

int PackageCommand(const Args& args) {
  // Help is answered before the verb is looked at, and goes with exit code 0.
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  if (args.empty()) return Usage();
  // The handlers get args with the verb still in front, so their counts include it: `list DIR` is
  // two words, `remove DIR N` three.
  const std::string& verb = args[0];
  if (verb == "add") return Add(args);
  if (verb == "list") return List(args);
  if (verb == "remove") return Remove(args);
  return Usage();
}

}  // namespace station
