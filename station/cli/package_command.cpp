// `hollowstave package add|list|remove`: firmware packages of a station
// directory.
#include <cstdio>
#include <string>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/packages/packages.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave package add DIR FILE.zip [--slot N | --first] [--max-size SIZE]\n"
    "       hollowstave package list DIR\n"
    "       hollowstave package remove DIR N\n"
    "       hollowstave package sign FILE.zip --key SECRET [--comment TEXT]\n"
    "                                [--passphrase-file FILE]\n"
    "\n"
    "add     installs a firmware package (a zip holding newconfig.ini and its\n"
    "        images) into DIR/unzip/N: the lowest free slot of 1..49, the slot\n"
    "        given with --slot N (0..49; a package there is replaced), or slot 0,\n"
    "        the first package, with --first. The zip is checked before anything\n"
    "        changes: entries must stay in the slot and be files or folders, the\n"
    "        description must be one the worker can flash. SIZE bounds what the\n"
    "        package unpacks to (bytes, or with K, M or G; default 16G).\n"
    "        A signed package's signature must verify with a key that\n"
    "        station.ini trusts, and every file must be the one it lists.\n"
    "list    shows each installed slot's version, groups and files, and who\n"
    "        signed it.\n"
    "remove  removes the package of slot N.\n"
    "sign    adds to the zip a manifest of its files (size and SHA-256) and its\n"
    "        minisign signature with the secret key SECRET (`hollowstave key new`),\n"
    "        replacing an earlier signature. The trusted comment names the\n"
    "        package, its version and the time, then TEXT. An encrypted key's\n"
    "        passphrase: the first line of FILE, else\n"
    "        $HOLLOWSTAVE_KEY_PASSPHRASE, else asked on the terminal.\n"
    "\n"
    "add and remove refuse while a worker runs (DIR/packages.lock is held).\n"
    "exit codes: 0 done, 1 failed (the zip or its description refused, a worker\n"
    "running, no such slot), 2 bad arguments\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave package: %s\n", text.c_str());
  return kExitFailure;
}

// A slot number 0..49 in plain decimal, or -1.
int ParseSlot(const std::string& text) {
  if (text.empty() || text.size() > 2) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= kLastSlot ? value : -1;
}

// "123", "64K", "100M", "16G"; 0 when the text is not such a size.
uint64_t ParseSize(const std::string& text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (uint64_t{1} << 50)) return 0;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return 0;
  const std::string suffix = text.substr(i);
  if (suffix.empty()) return value;
  if (suffix == "K") return value << 10;
  if (suffix == "M") return value << 20;
  if (suffix == "G") return value << 30;
  return 0;
}

int Add(const Args& args) {
  std::vector<std::string> positional;
  int slot = -1;
  bool slot_given = false;
  uint64_t max_bytes = kDefaultMaxUnpackedBytes;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--slot" && i + 1 < args.size() && !slot_given) {
      slot = ParseSlot(args[++i]);
      if (slot < 0) {
        std::fprintf(stderr, "hollowstave package: --slot wants 0..%d\n", kLastSlot);
        return kExitUsage;
      }
      slot_given = true;
    } else if (args[i] == "--first" && !slot_given) {
      slot = kFirstSlot;
      slot_given = true;
    } else if (args[i] == "--max-size" && i + 1 < args.size()) {
      max_bytes = ParseSize(args[++i]);
      if (max_bytes == 0) {
        std::fputs("hollowstave package: --max-size wants a size such as 4096, 512M or 16G\n",
                   stderr);
        return kExitUsage;
      }
    } else if (args[i].starts_with("--")) {
      return Usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return Usage();
  AddResult result;
  std::string error;
  if (!AddPackage(positional[0], positional[1], slot, max_bytes, &result, &error)) {
    return Fail(error);
  }
  const std::string where = positional[0] + "/unzip/" + std::to_string(result.slot);
  if (result.replaced) {
    std::printf("replaced the package of slot %d with %s (%s)\n", result.slot,
                positional[1].c_str(), where.c_str());
  } else {
    std::printf("installed the package %s into slot %d (%s)\n", positional[1].c_str(),
                result.slot, where.c_str());
  }
  if (result.signature.state == InstalledSignature::kUnsigned) {
    std::fputs("hollowstave package: note: the package is not signed; this station takes "
               "unsigned packages (require_signed=0 in station.ini)\n",
               stderr);
  } else {
    std::printf("%s\n", DescribeSignature(result.signature).c_str());
  }
  return kExitOk;
}

// Who signed each installed package, under the station's rules of today;
// a note on standard error for each unsigned one.
void PrintSignatures(const std::string& dir) {
  const StatusOr<signing::TrustPolicy> policy = LoadTrustPolicy(dir);
  if (!policy.ok()) {
    std::fprintf(stderr, "hollowstave package: note: signatures not judged: %s\n",
                 policy.status().message().c_str());
    return;
  }
  for (int slot : InstalledSlots(dir)) {
    const InstalledSignature signature =
        ReadInstalledSignature(dir + "/unzip/" + std::to_string(slot), *policy);
    if (signature.state == InstalledSignature::kUnsigned) {
      std::fprintf(stderr, "hollowstave package: note: package %d is not signed\n", slot);
    } else {
      std::printf("package %d: %s\n", slot, DescribeSignature(signature).c_str());
    }
  }
}

}  // namespace

int PackageCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  if (args.empty()) return Usage();
  const std::string& verb = args[0];
  if (verb == "add") return Add(args);
  if (verb == "list") {
    if (args.size() != 2) return Usage();
    if (!IsStationDirectory(args[1])) {
      return Fail(args[1] + " is not a station directory (hollowstave init makes one)");
    }
    std::fputs(ListPackages(args[1]).c_str(), stdout);
    PrintSignatures(args[1]);
    return kExitOk;
  }
  if (verb == "sign") {
    const int code = PackageSignCommand(args);
    return code == kExitUsage ? Usage() : code;
  }
  if (verb == "remove") {
    if (args.size() != 3) return Usage();
    const int slot = ParseSlot(args[2]);
    if (slot < 0) {
      std::fprintf(stderr, "hollowstave package: the slot is 0..%d\n", kLastSlot);
      return kExitUsage;
    }
    std::string error;
    if (!RemovePackage(args[1], slot, &error)) return Fail(error);
    std::printf("removed the package of slot %d\n", slot);
    // Workers load the numbered packages from slot 1 upward, one after the
    // other: a hole leaves every package above it out of a count that stops
    // there, or puts an empty slot into one that does not.
    const std::vector<int> left = InstalledSlots(args[1]);
    if (slot > 0 && !left.empty() && left.back() > slot) {
      std::fprintf(stderr,
                   "hollowstave package: note: slot %d is empty now while slot %d holds a "
                   "package; `package add` fills the lowest free slot\n",
                   slot, left.back());
    }
    return kExitOk;
  }
  return Usage();
}

}  // namespace station
