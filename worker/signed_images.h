// The signed manifests of the packages a worker flashes, and the check that
// proves each image's bytes as they go to the terminal: every image is
// hashed while it is sent, and an image of a signed package must hash to
// what its manifest lists before its last flash command goes out. The
// station verified the manifest's signature before it started the worker;
// the worker compares the bytes it sends with it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fastboot/flash_image.h"
#include "station/signing/sha256.h"

namespace worker {

// The variable the station sets to "1" when it takes signed packages only:
// a package whose manifest the worker cannot read is then not flashed.
inline constexpr const char* kRequireSignedVariable = "HOLLOWSTAVE_REQUIRE_SIGNED";

// One package's manifest as the worker read it from the package's folder.
struct PackageManifest {
  bool present = false;     // the package holds a manifest or a signature
  std::string problem;      // why it cannot be used; empty when it can
  std::string sha256;       // of the manifest file, as sha256sum prints it
  std::string key_id;       // the signer's key id, as the station shows it
  std::map<std::string, station::signing::Sha256Digest> images;  // name -> SHA-256
};

// Reads the manifest and its signature in `directory` (system form, ending
// with a separator). Neither there: an unsigned package (not present).
PackageManifest ReadPackageManifest(const std::string& directory);

// An image name as its manifest lists it: relative to the package folder,
// with "/" between folders.
std::string ManifestName(const std::string& name);

// Hashes an image's bytes as the fastboot client sends them; with an
// expected digest, refuses other bytes before the last flash command.
class ImageDigestCheck : public fastboot::ImageCheck {
 public:
  ImageDigestCheck(std::string name, std::optional<station::signing::Sha256Digest> expected)
      : name_(std::move(name)), expected_(expected) {}
  void Update(const void* data, size_t size) override { hash_.Update(data, size); }
  std::string Judge() override;
  // The digest of the bytes sent, once judged.
  const std::optional<station::signing::Sha256Digest>& sent() const { return sent_; }

 private:
  std::string name_;
  std::optional<station::signing::Sha256Digest> expected_;
  station::signing::Sha256 hash_;
  std::optional<station::signing::Sha256Digest> sent_;
};

// The failure text of an image whose bytes are not the signed ones.
std::string MismatchText(const std::string& name);

}  // namespace worker
