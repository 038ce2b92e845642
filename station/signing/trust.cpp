/*
 * Turns the station's key settings into a policy and judges signed manifests by it. Make resolves
 * each trusted value to a public key and collects the revoked ids, stopping at the first entry it
 * cannot use, so no partly filled policy is returned. VerifyManifest goes from the signature text
 * to its key id, to the policy's signer, to the signature check and last to the parser; a failure
 * at one step returns before the next begins.
 */
#include "station/signing/trust.h"

#include <algorithm>
#include <sstream>

namespace station::signing {
namespace {

// Far above a public key file's hundred bytes.
constexpr size_t kMaxKeyFileBytes = 4096;

StatusOr<PublicKey> KeyOfSetting(const std::string& value, const std::string& base_dir,
                                 const TrustPolicy::FileReader& read) {
  // The inline form is tried first, so a value that parses as a key is not looked up as a file.
  // Anything else is a path: with base "/etc/st", "keys/a.pub" becomes "/etc/st/keys/a.pub".
  if (StatusOr<PublicKey> inline_key = ParsePublicKey(value); inline_key.ok()) return inline_key;
  if (value.empty()) return Status::Error("no key given");
  const std::string path = value.front() == '/' ? value : base_dir + "/" + value;
  StatusOr<std::string> text = read(path);
  if (!text.ok()) {
    return text.status().Prefixed("neither a public key (\"RW...\") nor a key file: ");
  }
  if (text->size() > kMaxKeyFileBytes) {
    return Status::Error(path + " is too large for a public key file");
  }
  StatusOr<PublicKey> key = ParsePublicKey(*text);
  if (!key.ok()) return key.status().Prefixed(path + ": ");
  return key;
}

}  // namespace

StatusOr<TrustPolicy> TrustPolicy::Make(
    bool require_signed, const std::vector<std::pair<std::string, std::string>>& trusted,
    std::string_view revoked, const std::string& base_dir, const FileReader& read) {
  TrustPolicy policy;
  policy.require_signed_ = require_signed;
  for (const auto& [name, value] : trusted) {
    StatusOr<PublicKey> key = KeyOfSetting(value, base_dir, read);
    if (!key.ok()) return key.status().Prefixed("[TRUSTED_KEYS] " + name + ": ");
    for (const TrustedKey& other : policy.trusted_) {
      // SignerOf picks a key by id alone and returns the first match, so a second, different key
      // with that id could not be reached. The same key under two names passes, and its signatures
      // are credited to the first name.
      if (other.key.id == key->id && other.key.key != key->key) {
        return Status::Error("[TRUSTED_KEYS] " + name + " and " + other.name +
                             " are different keys with one key id, " + KeyIdText(key->id));
      }
    }
    policy.trusted_.push_back({name, *key});
  }
  std::istringstream list{std::string(revoked)};
  // Blanks split first, then commas: "A, B,C" gives "A," and "B,C", then A, B and C. A lone or
  // doubled comma yields an empty piece, which is skipped.
  for (std::string item; list >> item;) {
    std::istringstream parts(item);
    for (std::string id; std::getline(parts, id, ',');) {
      if (id.empty()) continue;
      StatusOr<KeyId> parsed = ParseKeyIdText(id);
      // One malformed id fails the whole policy; skipping it would leave a key in use that the
      // list meant to revoke.
      if (!parsed.ok()) return parsed.status().Prefixed("revoked_keys: ");
      policy.revoked_.push_back(*parsed);
    }
  }
  return policy;
}

bool TrustPolicy::IsRevoked(const KeyId& id) const {
  return std::find(revoked_.begin(), revoked_.end(), id) != revoked_.end();
}

StatusOr<TrustedKey> TrustPolicy::SignerOf(const KeyId& id) const {
  if (IsRevoked(id)) {
    return Status::Error("signed by key " + KeyIdText(id) +
                         ", which the station revokes (revoked_keys in station.ini)");
  }
  for (const TrustedKey& key : trusted_) {
    if (key.key.id == id) return key;
  }
  return Status::Error("signed by key " + KeyIdText(id) +
                       ", which is not one of the station's trusted keys ([TRUSTED_KEYS] in "
                       "station.ini)");
}

StatusOr<VerifiedManifest> VerifyManifest(const TrustPolicy& policy, std::string_view manifest_text,
                                          std::string_view signature_text) {
  StatusOr<Signature> signature = ParseSignature(signature_text);
  if (!signature.ok()) return signature.status().Prefixed(std::string(kSignatureName) + ": ");
  StatusOr<TrustedKey> signer = policy.SignerOf(signature->key_id);
  if (!signer.ok()) return signer.status();
  if (Status verified = VerifySignature(signer->key, *signature, manifest_text); !verified.ok()) {
    return verified.Prefixed("the signature by key " + KeyIdText(signer->key.id) + " (" +
                             signer->name + ") does not verify: ");
  }
  StatusOr<Manifest> manifest = ParseManifest(manifest_text);
  if (!manifest.ok()) return manifest.status().Prefixed(std::string(kManifestName) + ": ");
  return VerifiedManifest{std::move(*manifest), std::move(*signature), std::move(*signer)};
}

}  // namespace station::signing
