// A package's signature at the station: the trust rules of station.ini,
// the check that follows a zip as it unpacks (the signature first, then
// every file's size and SHA-256 against the signed manifest as its bytes
// pass, so the package is read once), and what an installed package's
// signature says under today's rules.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/settings.h"
#include "station/common/status.h"
#include "station/packages/unpack_observer.h"
#include "station/signing/sha256.h"
#include "station/signing/trust.h"

namespace station {

// The trust rules of DIR/station.ini (require_signed, revoked_keys,
// [TRUSTED_KEYS]; key files relative to DIR). Fails with the reason when
// station.ini or one of them is unusable.
StatusOr<signing::TrustPolicy> LoadTrustPolicy(FileSystem& fs, const std::string& station_dir);
// The same from settings read already.
StatusOr<signing::TrustPolicy> TrustPolicyOf(FileSystem& fs, const std::string& station_dir,
                                             const Settings& settings);

// Follows UnpackPackageZip. In Plan, before a byte is written: a zip with
// neither manifest nor signature is unsigned, refused when the policy
// requires signatures; otherwise both must be there, the signature must
// verify with a trusted, unrevoked key, and the zip's files must be exactly
// the manifest's with its sizes. While unpacking, each file's SHA-256 must
// be the manifest's (the manifest and signature themselves must be the
// bytes that were verified).
class PackageSignatureCheck : public UnpackObserver {
 public:
  explicit PackageSignatureCheck(const signing::TrustPolicy& policy) : policy_(policy) {}

  Status Plan(const std::vector<File>& files, const Reader& read) override;
  void Begin(const std::string& path) override;
  void Data(const void* bytes, size_t size) override;
  Status End() override;

  // After a successful unpack: the verified manifest and its signer, or
  // nullopt for an unsigned package that the policy takes.
  const std::optional<signing::VerifiedManifest>& verified() const { return verified_; }

 private:
  Status CompareFiles(const std::vector<File>& files) const;

  const signing::TrustPolicy& policy_;
  std::optional<signing::VerifiedManifest> verified_;
  std::unordered_map<std::string, signing::ManifestEntry> expected_;
  const signing::ManifestEntry* current_ = nullptr;
  signing::Sha256 hash_;
};

// What an installed package's signature says under `policy`. Only the
// manifest is verified here, not the images: they were checked when the
// package was added.
struct InstalledSignature {
  enum State { kUnsigned, kTrusted, kRefused };
  State state = kUnsigned;
  std::string key_id;           // as KeyIdText shows it; empty when unsigned or unreadable
  std::string key_name;         // kTrusted: the key's name in [TRUSTED_KEYS]
  std::string trusted_comment;  // as signed; shown only through PrintableText
  std::string problem;          // kRefused: why
};
InstalledSignature ReadInstalledSignature(FileSystem& fs, const std::string& package_dir,
                                          const signing::TrustPolicy& policy);

// One line for a person: "signed by key ID (NAME): "COMMENT"", "not
// signed", or "signature refused: WHY". Text from the package is escaped.
std::string DescribeSignature(const InstalledSignature& signature);

}  // namespace station
