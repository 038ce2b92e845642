// The package manifest: every file of a package with its size and SHA-256,
// and the package's name, version and group versions from its description.
// It is a file `sha256sum -c` checks as it is: the hash lines are
// sha256sum's own ("HASH  NAME"), and everything sha256sum has no field
// for sits on comment lines ("#"), which it skips:
//
//   # hollowstave package manifest 1
//   # package: FW_M50_V2.1.zip
//   # version: V2.1
//   # group: M50*V2.1
//   # size 3000
//   3f2a...64 hex digits...  boot.img
//   # size 70000
//   9a1c...  img/system.img
//
// Each hash line follows its own size line, so one record never depends on
// another's position. Names use "/" between folders, as the package
// unpacks; they hold no control character and no backslash, which
// sha256sum would read as an escape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "station/common/status.h"
#include "station/signing/sha256.h"

namespace station::signing {

// The manifest and its signature, at the top of a package zip and of an
// installed package's folder. minisign looks for a file's signature under
// the file's name and ".minisig", so `minisign -Vm hollowstave.sha256`
// finds it unasked.
inline constexpr const char* kManifestName = "hollowstave.sha256";
inline constexpr const char* kSignatureName = "hollowstave.sha256.minisig";
inline constexpr std::string_view kManifestHeader = "# hollowstave package manifest 1";
// What a manifest may hold, far beyond a real package (a description names
// at most 20000 files), so that reading one can never take much memory.
inline constexpr size_t kMaxManifestBytes = size_t{8} << 20;
inline constexpr size_t kMaxManifestEntries = 65536;

struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  Sha256Digest sha256{};
};

struct Manifest {
  std::string package;              // [VERSION] PACKNAME without its folders; may be empty
  std::string version;              // the version a worker reads from it; may be empty
  std::vector<std::string> groups;  // each [GROUPn] ver, in order
  std::vector<ManifestEntry> entries;
};

// Whether `name` can stand on a hash line: not empty, no control
// character, no backslash.
bool IsManifestName(std::string_view name);

// The manifest's text. Names must pass IsManifestName and fields hold no
// line break (a description's values never do); the caller checks.
std::string FormatManifest(const Manifest& manifest);

// A manifest's text. Fails with "line N: what is wrong" for a text that is
// not one: no header, a field that is not known, a hash line without its
// size line, a name that appears twice, more than kMaxManifestEntries.
StatusOr<Manifest> ParseManifest(std::string_view text);

}  // namespace station::signing
