/*
 * Judges a package's signature twice: while its zip unpacks, and again once it is installed. For a
 * zip, Plan verifies the manifest before anything else and fills expected_ with one entry per
 * file. Begin then points current_ at a file's entry, Data feeds hash_, and End compares the
 * digest, so Plan has to succeed before the first Begin and each file needs its End before the
 * next Begin. ReadInstalledSignature repeats only the manifest check on the files in a slot, and
 * DescribeSignature puts its answer into words.
 */
#include "station/packages/package_signature.h"

#include "worker/worker_state.h"

namespace station {
namespace {

using signing::kManifestName;
using signing::kSignatureName;
using signing::ManifestEntry;

// The largest signature file read: four short lines.
constexpr size_t kMaxSignatureBytes = 4096;

// End uses this to choose its wording: these two files have no digest in the signed manifest to
// disagree with.
bool IsSigningFile(const std::string& path) {
  return path == kManifestName || path == kSignatureName;
}

// The entry that stands for a file read before unpacking, so that the
// bytes unpacked must be those bytes.
ManifestEntry EntryOf(const std::string& name, const std::string& bytes) {
  return {name, bytes.size(), signing::Sha256Of(bytes)};
}

// The whole of a small file of an installed package; nullopt when there is
// none, a failure when it cannot be read or is larger than `max_bytes`.
StatusOr<std::optional<std::string>> ReadSmallFile(FileSystem& fs, const std::string& path,
                                                   size_t max_bytes) {
  // Absence is an empty optional inside a successful result, so callers can tell "not there" from
  // "could not be read".
  if (fs.KindOf(path, Links::kNoFollow) == PathKind::kMissing) return std::optional<std::string>();
  StatusOr<std::string> bytes = fs.ReadFile(path);
  if (!bytes.ok()) return bytes.status();
  if (bytes->size() > max_bytes) return Status::Error(path + " is too large");
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

// A failure to load the settings is passed on as it is; only a failure to build the policy gets
// the settings path in front, from TrustPolicyOf.
StatusOr<signing::TrustPolicy> LoadTrustPolicy(FileSystem& fs, const std::string& station_dir) {
  const StatusOr<Settings> settings = LoadSettings(fs, station_dir);
  if (!settings.ok()) return settings.status();
  return TrustPolicyOf(fs, station_dir, *settings);
}

StatusOr<signing::TrustPolicy> TrustPolicyOf(FileSystem& fs, const std::string& station_dir,
                                             const Settings& settings) {
  StatusOr<signing::TrustPolicy> policy = signing::TrustPolicy::Make(
      settings.require_signed, settings.trusted_keys, settings.revoked_keys, station_dir,
      [&fs](const std::string& path) { return fs.ReadFile(path); });
  if (!policy.ok()) {
    return policy.status().Prefixed(station_dir + "/" + kSettingsFile + ": ");
  }
  return policy;
}

Status PackageSignatureCheck::Plan(const std::vector<File>& files, const Reader& read) {
  bool has_manifest = false, has_signature = false;
  for (const File& file : files) {
    has_manifest = has_manifest || file.path == kManifestName;
    has_signature = has_signature || file.path == kSignatureName;
  }
  if (!has_manifest && !has_signature) {
    // verified_ stays empty on this path, which turns Begin, Data and End into no-ops for the
    // whole package.
    if (!policy_.require_signed()) return Status::Ok();
    return Status::Error(std::string("the package is not signed (it holds no ") + kSignatureName +
                         "), and this station takes signed packages only (require_signed=1 in "
                         "station.ini)");
  }
  // Exactly one of the two is present here, so has_manifest alone decides which is named as held
  // and which as missing.
  if (!has_manifest || !has_signature) {
    return Status::Error(std::string("the package holds ") +
                         (has_manifest ? kManifestName : kSignatureName) + " without " +
                         (has_manifest ? kSignatureName : kManifestName));
  }
  StatusOr<std::string> manifest = read(kManifestName, signing::kMaxManifestBytes);
  StatusOr<std::string> signature = read(kSignatureName, kMaxSignatureBytes);
  if (!manifest.ok()) return manifest.status();
  if (!signature.ok()) return signature.status();
  StatusOr<signing::VerifiedManifest> verified =
      signing::VerifyManifest(policy_, *manifest, *signature);
  if (!verified.ok()) return verified.status();
  verified_ = std::move(*verified);
  for (const ManifestEntry& entry : verified_->manifest.entries) expected_[entry.name] = entry;
  // The pair is added from the bytes just verified. Without these entries CompareFiles would
  // refuse both files as unlisted, and End could not notice a zip whose manifest reads differently
  // the second time.
  expected_[kManifestName] = EntryOf(kManifestName, *manifest);
  expected_[kSignatureName] = EntryOf(kSignatureName, *signature);
  return CompareFiles(files);
}

// Compares in both directions. With a and b in the manifest, a zip of a and c fails in the first
// loop at c, and a zip of a alone fails in the second at b. Reads verified_ and expected_, so Plan
// must have filled both.
Status PackageSignatureCheck::CompareFiles(const std::vector<File>& files) const {
  std::unordered_map<std::string, bool> seen;
  for (const File& file : files) {
    const auto it = expected_.find(file.path);
    if (it == expected_.end()) {
      return Status::Error("entry '" + file.path + "' is not in the signed manifest");
    }
    if (it->second.size != file.size) {
      return Status::Error("entry '" + file.path + "' holds " + std::to_string(file.size) +
                           " bytes; the signed manifest lists " + std::to_string(it->second.size));
    }
    seen[file.path] = true;
  }
  // Walks the manifest's own entries rather than expected_, as Plan has already found the manifest
  // and signature in the zip.
  for (const ManifestEntry& entry : verified_->manifest.entries) {
    if (!seen.count(entry.name)) {
      return Status::Error("the signed manifest lists '" + entry.name +
                           "', which the package does not hold");
    }
  }
  return Status::Ok();
}

void PackageSignatureCheck::Begin(const std::string& path) {
  if (!verified_) return;
  // The pointer stays good because expected_ is not changed after Plan; at() would throw for a
  // path Plan was not given.
  current_ = &expected_.at(path);  // Plan saw every file
}

void PackageSignatureCheck::Data(const void* bytes, size_t size) {
  if (current_ != nullptr) hash_.Update(bytes, size);
}

Status PackageSignatureCheck::End() {
  if (current_ == nullptr) return Status::Ok();
  // One hash_ serves file after file and nothing else here resets it, so Finish has to run for
  // each file, even one with no bytes.
  const bool same = hash_.Finish() == current_->sha256;
  const bool signing_file = IsSigningFile(current_->name);
  // Cleared only after the digest and name have been read through it, and before either return, so
  // a failed file leaves no entry behind.
  current_ = nullptr;
  if (same) return Status::Ok();
  return Status::Error(signing_file ? "changed while the package was read"
                                    : "its SHA-256 is not the one the signed manifest lists");
}

InstalledSignature ReadInstalledSignature(FileSystem& fs, const std::string& package_dir,
                                          const signing::TrustPolicy& policy) {
  InstalledSignature out;
  const StatusOr<std::optional<std::string>> signature =
      ReadSmallFile(fs, package_dir + "/" + kSignatureName, kMaxSignatureBytes);
  // Only a signature file that is absent means unsigned. One that is unreadable or too large goes
  // on to be refused.
  if (signature.ok() && !*signature) return out;
  // Refused is the assumption from here on, so every early return below reports it; only a
  // successful verification changes it.
  out.state = InstalledSignature::kRefused;
  const StatusOr<std::optional<std::string>> manifest =
      ReadSmallFile(fs, package_dir + "/" + kManifestName, signing::kMaxManifestBytes);
  if (!signature.ok() || !manifest.ok() || !*manifest) {
    out.problem = !signature.ok()  ? signature.status().message()
                  : !manifest.ok() ? manifest.status().message()
                                   : std::string("no ") + kManifestName + " beside its signature";
    return out;
  }
  // Parsed separately, before verification, so that a refused signature can still show its key and
  // comment. Until the state is kTrusted these are only what the file claims.
  if (StatusOr<signing::Signature> parsed = signing::ParseSignature(**signature); parsed.ok()) {
    out.key_id = signing::KeyIdText(parsed->key_id);
    out.trusted_comment = parsed->trusted_comment;
  }
  StatusOr<signing::VerifiedManifest> verified =
      signing::VerifyManifest(policy, **manifest, **signature);
  if (!verified.ok()) {
    out.problem = verified.status().message();
    return out;
  }
  out.state = InstalledSignature::kTrusted;
  out.key_name = verified->signer.name;
  return out;
}

std::string DescribeSignature(const InstalledSignature& signature) {
  switch (signature.state) {
    case InstalledSignature::kUnsigned:
      return "not signed";
    case InstalledSignature::kTrusted:
      return "signed by key " + signature.key_id + " (" + signature.key_name + "): \"" +
             worker::PrintableText(signature.trusted_comment) + "\"";
    case InstalledSignature::kRefused:
      break;
  }
  // The problem can carry text taken from the package, such as a name in its manifest, so it is
  // escaped like the trusted comment.
  return "signature refused: " + worker::PrintableText(signature.problem);
}

}  // namespace station
