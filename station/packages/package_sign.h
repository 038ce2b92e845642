// Signing a package zip: the manifest of every file it holds and its
// minisign signature, added to the zip (replacing an earlier pair).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "station/common/status.h"
#include "station/signing/minisign.h"

namespace station {

struct SignResult {
  size_t files = 0;             // listed in the manifest
  std::string trusted_comment;  // as signed
};

// The trusted comment of a package signed at `now_ms` (ms since the epoch):
// "package NAME, version V, signed 2026-01-02T03:04:05Z", then "; " and
// `comment` when there is one. NAME is `package` or, when that is empty,
// `zip_name`. Fails when `comment` holds a control character or the
// comment grows beyond what minisign reads.
StatusOr<std::string> PackageTrustedComment(const std::string& package, const std::string& version,
                                            const std::string& zip_name, int64_t now_ms,
                                            const std::string& comment);

// Lists every file of the zip at `zip_path` (its path as it unpacks, size,
// SHA-256; the package's name, version and group versions from its
// newconfig.ini) in a manifest, signs it with `key` and puts both at the
// zip's top (kManifestName, kSignatureName), replacing an earlier pair. The
// zip is rewritten beside itself and renamed over the old one, then synced,
// so it is whole, old or new, whatever happens. Fails, the zip unchanged,
// when it is not a zip, holds no newconfig.ini at its top, holds an entry
// that is neither a file nor a folder, or a name a manifest cannot list or
// a package cannot unpack to.
StatusOr<SignResult> SignPackageZip(const std::string& zip_path, const signing::SecretKey& key,
                                    const std::string& comment);

}  // namespace station
