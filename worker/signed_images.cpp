// Reading a package's signed manifest in the worker, and the per-image
// digest check the fastboot client runs while it sends an image.
#include "worker/signed_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/env.h"
#include "station/signing/manifest.h"
#include "station/signing/minisign.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

namespace signing = station::signing;

// Turns a package folder's manifest and signature files into a PackageManifest and words the
// reasons for refusing a package or an image. ReadPackageManifest loads both files through
// ReadSmallFile, and Take parses them and fills in the key id, the manifest digest and the image
// digests. ManifestRefusal later reads the stored result by slot, and ImageDigestCheck compares
// one image's bytes with its expected digest. Failures travel as text, with an empty string
// meaning success.
enum class Read { kOk, kMissing, kFailed };

// The whole of a small file, refused past `limit` bytes.
Read ReadSmallFile(const std::string& path, size_t limit, std::string* out, std::string* why) {
  // With O_NONBLOCK, opening a FIFO put under this name returns at once instead of waiting for a
  // writer.
  const int fd = ::open(platform::MapPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file leaves `why` empty, so the caller can tell it from a file that failed to
    // read.
    if (errno == ENOENT) return Read::kMissing;
    *why = std::strerror(errno);
    return Read::kFailed;
  }
  out->clear();
  char buffer[65536];
  ssize_t got;
  // The size is tested between reads, so `out` can pass `limit` by up to one buffer but no
  // further.
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && out->size() <= limit) {
    out->append(buffer, static_cast<size_t>(got));
  }
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (got < 0) *why = std::strerror(error);
  if (out->size() > limit) *why = "larger than " + std::to_string(limit) + " bytes";
  // Success is judged by `why` alone, so the caller must pass it in empty.
  return why->empty() ? Read::kOk : Read::kFailed;
}

// Why the manifest and signature texts cannot be used, or empty.
std::string Take(PackageManifest& m, const std::string& manifest, const std::string& signature) {
  const auto parsed_signature = signing::ParseSignature(signature);
  if (!parsed_signature.ok()) {
    return std::string(signing::kSignatureName) + ": " + parsed_signature.status().message();
  }
  const auto parsed = signing::ParseManifest(manifest);
  if (!parsed.ok()) return std::string(signing::kManifestName) + ": " + parsed.status().message();
  // Reached once both texts have parsed, so a failure leaves `m` as it was.
  m.key_id = signing::KeyIdText(parsed_signature->key_id);
  m.sha256 = signing::HexDigest(signing::Sha256Of(manifest));
  for (const signing::ManifestEntry& entry : parsed->entries) m.images[entry.name] = entry.sha256;
  return std::string();
}

}  // namespace

PackageManifest ReadPackageManifest(const std::string& directory) {
  PackageManifest m;
  std::string manifest, signature, why;
  const size_t limit = signing::kMaxManifestBytes;
  const Read manifest_read =
      ReadSmallFile(directory + signing::kManifestName, limit, &manifest, &why);
  const Read signature_read =
      why.empty() ? ReadSmallFile(directory + signing::kSignatureName, limit, &signature, &why)
                  : Read::kFailed;
  // A file that exists but cannot be read counts as present, so the package is reported as
  // unusable and not as unsigned.
  m.present = manifest_read != Read::kMissing || signature_read != Read::kMissing;
  if (!m.present) return m;
  if (!why.empty()) {
    m.problem = why;
  } else if (manifest_read == Read::kMissing || signature_read == Read::kMissing) {
    const bool signature_alone = manifest_read == Read::kMissing;
    m.problem = std::string("it holds ") +
                (signature_alone ? signing::kSignatureName : signing::kManifestName) + " alone";
  } else {
    m.problem = Take(m, manifest, signature);
  }
  // A package with a problem offers no digests to compare with.
  if (!m.problem.empty()) m.images.clear();
  return m;
}

std::string ManifestName(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string MismatchText(const std::string& name) {
  // The name is cut to 64 bytes before escaping, so the printed form can be longer.
  return "image does not match its signed manifest: " + PrintableText(name.substr(0, 64));
}

std::string CHollowstave_2Dlg::ManifestRefusal(int slot) const {
  const PackageManifest& m = arrManifest.at(static_cast<size_t>(slot));
  const std::string package = "package " + std::to_string(slot);
  // An unusable manifest is refused whatever bRequireSigned says; a package without one is refused
  // only when it is set.
  if (m.present && !m.problem.empty()) {
    return package + ": its signed manifest cannot be read: " + PrintableText(m.problem);
  }
  if (!m.present && bRequireSigned) {
    return package + " is not signed, and this station takes signed packages only";
  }
  return std::string();
}

std::string ImageDigestCheck::Judge() {
  // Stored before the comparison, so sent() also gives the digest after a mismatch.
  sent_ = hash_.Finish();
  if (expected_ && *expected_ != *sent_) return MismatchText(name_);
  return std::string();
}

}  // namespace worker
