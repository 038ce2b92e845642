// Key files on disk: a new key pair written as minisign writes one (NAME.key
// readable by its owner only, NAME.pub for anyone), and a secret key file
// read back.
#pragma once

#include <string>
#include <string_view>

#include "station/common/status.h"
#include "station/signing/minisign.h"

namespace station::signing {

struct KeyPairPaths {
  std::string secret;      // NAME.key
  std::string public_key;  // NAME.pub
};
KeyPairPaths KeyPairPathsOf(const std::string& name);

// Writes `key` to NAME.key (mode 0600; encrypted with `passphrase` unless it
// is null) and its public key to NAME.pub, each flushed to the disk. Never
// replaces a file: fails when either exists, and leaves neither behind when
// any step fails.
Status WriteKeyPair(const std::string& name, const SecretKey& key,
                    const std::string_view* passphrase, KdfLimits limits = kSensitiveKdf);

// The secret key file at `path`. Fails with "PATH: reason".
StatusOr<SecretKeyFile> ReadSecretKeyFile(const std::string& path);

}  // namespace station::signing
