// The station's trust in signed packages: the public keys it trusts (more
// than one, so that a publisher can move to a new key while packages
// signed with the old one are still in use), the key ids it revokes, and
// whether it takes unsigned packages at all. Made from station.ini's
// values; this file does not read station.ini itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "station/common/status.h"
#include "station/signing/manifest.h"
#include "station/signing/minisign.h"

namespace station::signing {

struct TrustedKey {
  std::string name;  // its key in [TRUSTED_KEYS]
  PublicKey key;
};

class TrustPolicy {
 public:
  TrustPolicy() = default;  // trusts nothing, takes unsigned packages

  // The whole of a key file; fails with "PATH: reason".
  using FileReader = std::function<StatusOr<std::string>(const std::string& path)>;

  // `trusted` are [TRUSTED_KEYS]'s lines (name, value) in file order: the
  // value is a public key's base64 line ("RW...", as `minisign -P` takes
  // it) or the path of a public key file, relative to `base_dir` unless
  // absolute, read with `read`. `revoked` lists key ids (as KeyIdText shows
  // them) between blanks or commas. Fails naming the line that is not
  // usable, or two different keys with one id.
  static StatusOr<TrustPolicy> Make(bool require_signed,
                                    const std::vector<std::pair<std::string, std::string>>& trusted,
                                    std::string_view revoked, const std::string& base_dir,
                                    const FileReader& read);

  bool require_signed() const { return require_signed_; }
  const std::vector<TrustedKey>& trusted() const { return trusted_; }
  bool IsRevoked(const KeyId& id) const;

  // The trusted key of `id`. Fails, naming the id, when it is revoked
  // (even while it is trusted) or not trusted.
  StatusOr<TrustedKey> SignerOf(const KeyId& id) const;

 private:
  bool require_signed_ = false;
  std::vector<TrustedKey> trusted_;
  std::vector<KeyId> revoked_;
};

// A manifest whose signature verified with a key the station trusts.
struct VerifiedManifest {
  Manifest manifest;
  Signature signature;
  TrustedKey signer;
};

// Reads `signature_text` (a .minisig file), finds its trusted signer,
// verifies the signature of `manifest_text` and only then parses the
// manifest. Fails with the first of these that does not hold.
StatusOr<VerifiedManifest> VerifyManifest(const TrustPolicy& policy, std::string_view manifest_text,
                                          std::string_view signature_text);

}  // namespace station::signing
