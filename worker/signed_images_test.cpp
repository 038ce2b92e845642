// What a worker makes of a package folder's manifest and signature: the
// digests it holds each image to, the manifest's own digest and the
// signer's key id, or why the package cannot be flashed.
#include "worker/signed_images.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "station/signing/manifest.h"
#include "station/signing/minisign.h"

namespace worker {
namespace {

namespace signing = station::signing;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;

// Checks ReadPackageManifest on folders built in a ScratchDir, and ImageDigestCheck on a few bytes
// fed by hand. The manifest lists one image, img/a.img, under the digest of the three bytes "abc",
// which lets the tests recompute the expected value with Sha256Of. Signed supplies a matching
// signature from a newly generated key.
constexpr const char* kManifest =
    "# hollowstave package manifest 1\n# size 3\n"
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  img/a.img\n";

std::string Signed(const std::string& manifest) {
  const auto key = signing::GenerateSecretKey();
  EXPECT_TRUE(key.ok());
  return signing::FormatSignature(signing::SignMessage(*key, manifest, "t", "u"));
}

TEST(SignedImagesTest, AFolderIsReadAsSignedUnsignedOrUnusable) {
  // Made once for the whole table, because another call would use a new key and so give another
  // key id.
  const std::string signature = Signed(kManifest);
  struct Case {
    const char* name;
    const char* manifest;  // null: no file
    // Empty: no file is written.
    std::string signature;
    bool present;
    // Only the start of the expected text, since a parser's own message follows the file name for
    // damaged files.
    std::string problem;
  };
  const Case cases[] = {
      {"neither", nullptr, "", false, ""},
      {"both", kManifest, signature, true, ""},
      {"manifest alone", kManifest, "", true, "it holds hollowstave.sha256 alone"},
      {"signature alone", nullptr, signature, true, "it holds hollowstave.sha256.minisig alone"},
      {"damaged signature", kManifest, "untrusted comment: x\nnot base64\n", true,
       "hollowstave.sha256.minisig: "},
      {"damaged manifest", "# not a manifest\n", signature, true, "hollowstave.sha256: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.manifest) WriteFile(dir.path() + "/" + signing::kManifestName, c.manifest);
    if (!c.signature.empty()) WriteFile(dir.path() + "/" + signing::kSignatureName, c.signature);
    // The reader appends the file names directly, so the path needs its closing separator.
    const PackageManifest m = ReadPackageManifest(dir.path() + "/");
    EXPECT_EQ(c.present, m.present);
    EXPECT_EQ(c.problem, m.problem.substr(0, c.problem.size())) << m.problem;
    // An empty prefix matches any text, so the comparison above cannot catch an unexpected
    // problem; this one does.
    EXPECT_EQ(c.problem.empty(), m.problem.empty()) << m.problem;
    if (c.present && c.problem.empty()) {
      EXPECT_EQ(signing::HexDigest(signing::Sha256Of(kManifest)), m.sha256);
      EXPECT_EQ(signing::KeyIdText(signing::ParseSignature(signature)->key_id), m.key_id);
      // Stops the test here if the entry is absent, before at() would throw.
      ASSERT_EQ(1u, m.images.count("img/a.img"));
      EXPECT_EQ(signing::Sha256Of("abc"), m.images.at("img/a.img"));
    } else {
      EXPECT_TRUE(m.images.empty());
    }
  }
}

// The bytes are judged whole: the digest of everything fed, held to the
// expected one when there is one.
TEST(SignedImagesTest, TheCheckJudgesTheBytesSent) {
  // Without an expected digest Judge accepts any bytes but still records their hash. Feeding "a"
  // and then "bc" must give the digest of "abc", so the split into chunks does not matter.
  ImageDigestCheck unsigned_image("boot.img", std::nullopt);
  unsigned_image.Update("a", 1);
  unsigned_image.Update("bc", 2);
  EXPECT_EQ("", unsigned_image.Judge());
  EXPECT_EQ(signing::Sha256Of("abc"), unsigned_image.sent());

  ImageDigestCheck matching("boot.img", signing::Sha256Of("abc"));
  matching.Update("abc", 3);
  EXPECT_EQ("", matching.Judge());

  // The control byte in the name must come out escaped in the failure text.
  ImageDigestCheck other("img/\x1b.img", signing::Sha256Of("abc"));
  other.Update("abd", 3);
  EXPECT_EQ("image does not match its signed manifest: img/\\x1b.img", other.Judge());
  // The digest reported is that of the bytes fed, not the expected one.
  EXPECT_EQ(signing::Sha256Of("abd"), other.sent());
}

}  // namespace
}  // namespace worker
