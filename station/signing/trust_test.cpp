// Which signatures a station takes: trusted keys given inline or as files,
// revoked ids winning over trust, and the order of the checks.
#include "station/signing/trust.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "platform/testing/scratch_dir.h"

namespace station::signing {
namespace {

using platform::testing::ScratchDir;

SecretKey NewKey() { return *GenerateSecretKey(); }

// Key files as the station reads them: the whole file, or why not.
StatusOr<std::string> ReadKeyFile(const std::string& path) {
  // The missing file becomes an error with its path in it, which the "no such file" case below
  // looks for behind the prefixes that KeyOfSetting and Make add.
  if (!std::filesystem::exists(path)) return Status::Error("cannot read " + path);
  return platform::testing::ReadFile(path);
}

// The header, a package and a version are enough for ParseManifest to succeed, so a refusal of
// this text in the tests below comes from the key or the signature.
const std::string kManifest = std::string(kManifestHeader) + "\n# package: P\n# version: V\n";

TEST(TrustPolicyTest, TakesOnlyTrustedUnrevokedKeys) {
  ScratchDir dir("hs-trust");
  const SecretKey old_key = NewKey(), new_key = NewKey(), stranger = NewKey();
  // Written under the scratch folder, which is also the base folder given to Make, so the relative
  // setting "keys/new.pub" finds it.
  dir.Write("keys/new.pub", FormatPublicKeyFile(new_key.Public()));
  auto sign = [&](const SecretKey& key) {
    return FormatSignature(SignMessage(key, kManifest, "package P", "u"));
  };
  // One key is given inline and the other as a relative file, so both ways through KeyOfSetting
  // must end in a usable signer.
  StatusOr<TrustPolicy> policy =
      TrustPolicy::Make(true, {{"old", FormatPublicKey(old_key.Public())}, {"new", "keys/new.pub"}},
                        "", dir.path(), ReadKeyFile);
  ASSERT_TRUE(policy.ok()) << policy.status().message();
  EXPECT_TRUE(policy->require_signed());

  StatusOr<VerifiedManifest> by_old = VerifyManifest(*policy, kManifest, sign(old_key));
  ASSERT_TRUE(by_old.ok()) << by_old.status().message();
  // The signer's name is the setting's name, not something read from the signature, so it shows
  // which entry matched.
  EXPECT_EQ("old", by_old->signer.name);
  EXPECT_EQ("P", by_old->manifest.package);
  StatusOr<VerifiedManifest> by_new = VerifyManifest(*policy, kManifest, sign(new_key));
  ASSERT_TRUE(by_new.ok()) << by_new.status().message();
  EXPECT_EQ("new", by_new->signer.name);
  // The stranger's signature is genuine; it is refused only because no entry has its id, and
  // before any signature check.
  EXPECT_EQ("signed by key " + KeyIdText(stranger.id) +
                ", which is not one of the station's trusted keys ([TRUSTED_KEYS] in "
                "station.ini)",
            VerifyManifest(*policy, kManifest, sign(stranger)).status().message());

  // Rotation: the old key revoked (in lower case, among commas and
  // blanks) while still trusted; the new one goes on working.
  std::string old_id = KeyIdText(old_key.id);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : old_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The new key's file is now named by its full path, which is used without the base folder. The
  // revoked text splits at the blank into "0123," and the old id joined to "FEDCBA", then at the
  // commas into three ids; the two short ones must parse too, or Make would fail.
  StatusOr<TrustPolicy> rotated = TrustPolicy::Make(
      true, {{"old", FormatPublicKey(old_key.Public())}, {"new", dir / "keys/new.pub"}},
      "0123, " + old_id + ",FEDCBA", dir.path(), ReadKeyFile);
  ASSERT_TRUE(rotated.ok()) << rotated.status().message();
  EXPECT_NE(std::string::npos, VerifyManifest(*rotated, kManifest, sign(old_key))
                                   .status()
                                   .message()
                                   .find("which the station revokes"));
  // Revoking one id leaves the other entries alone, which is what lets a publisher change keys.
  EXPECT_TRUE(VerifyManifest(*rotated, kManifest, sign(new_key)).ok());
}

TEST(TrustPolicyTest, RevokedBeatsTrusted) {
  const SecretKey key = NewKey();
  // The blanks and the lone comma around the id must yield no extra entry. Signatures are not
  // required here, yet the revoked one is still refused, since VerifyManifest does not consult
  // that setting.
  StatusOr<TrustPolicy> policy =
      TrustPolicy::Make(false, {{"k", FormatPublicKey(key.Public())}},
                        " " + KeyIdText(key.id) + " ,", "/", ReadKeyFile);
  ASSERT_TRUE(policy.ok()) << policy.status().message();
  EXPECT_TRUE(policy->IsRevoked(key.id));
  EXPECT_EQ(
      "signed by key " + KeyIdText(key.id) +
          ", which the station revokes (revoked_keys in station.ini)",
      VerifyManifest(*policy, kManifest, FormatSignature(SignMessage(key, kManifest, "t", "u")))
          .status()
          .message());
}

// Each case passes the steps before the one it aims at, so the message tells which step refused
// it.
TEST(TrustPolicyTest, ChecksTheSignatureBeforeReadingTheManifest) {
  const SecretKey key = NewKey();
  StatusOr<TrustPolicy> policy =
      TrustPolicy::Make(false, {{"k", FormatPublicKey(key.Public())}}, "", "/", ReadKeyFile);
  ASSERT_TRUE(policy.ok());
  // Made over the unchanged manifest; the first case pairs it with a text that has one more line,
  // the second cuts it to half its length.
  const std::string signature = FormatSignature(SignMessage(key, kManifest, "t", "u"));
  const std::string id = KeyIdText(key.id);
  struct Case {
    const char* what;
    std::string manifest;
    std::string signature;
    std::string want;
  } cases[] = {
      {"a changed manifest", kManifest + "# size 1\n", signature,
       "the signature by key " + id +
           " (k) does not verify: the signature does not match the "
           "signed file"},
      {"a truncated signature", kManifest, signature.substr(0, signature.size() / 2),
       std::string(kSignatureName) + ": not a minisign signature"},
      {"a signed text that is no manifest", "hello\n",
       FormatSignature(SignMessage(key, "hello\n", "t", "u")),
       std::string(kManifestName) + ": line 1: not a hollowstave package manifest"},
  };
  // The last case signs "hello\n" properly with the trusted key, so it gets past the signature
  // check and fails in the parser, whose message carries the manifest's name as prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusOr<VerifiedManifest> verified = VerifyManifest(*policy, c.manifest, c.signature);
    // Ends the whole test if a case is accepted, since there would be no error message to compare;
    // a wrong message below only records a failure and the loop goes on.
    ASSERT_FALSE(verified.ok());
    EXPECT_NE(std::string::npos, verified.status().message().find(c.want))
        << verified.status().message();
  }
}

TEST(TrustPolicyTest, RefusesSettingsItCannotUse) {
  ScratchDir dir("hs-trust");
  const PublicKey a = NewKey().Public();
  // A second, unrelated key is given the first one's id by hand, because two generated keys would
  // practically never share one.
  PublicKey a_twin = NewKey().Public();
  a_twin.id = a.id;
  // 5000 bytes is over the 4096 limit, so the size is refused before the text is parsed as a key.
  dir.Write("big.pub", std::string(5000, 'x'));
  // The conflict case names b before a, as the entry being added is compared with those already
  // kept. The revoked id has 17 digits, one more than the 16 that an eight-byte minisign key id
  // takes in hex.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> trusted;
    std::string revoked;
    std::string want;
  } cases[] = {
      {"no such file",
       {{"k", "missing.pub"}},
       "",
       "[TRUSTED_KEYS] k: neither a public key (\"RW...\") nor a key file: cannot read " +
           dir.path() + "/missing.pub"},
      {"a file that is no key", {{"k", "big.pub"}}, "", "big.pub is too large"},
      {"empty", {{"k", ""}}, "", "[TRUSTED_KEYS] k: no key given"},
      {"one id, two keys",
       {{"a", FormatPublicKey(a)}, {"b", FormatPublicKey(a_twin)}},
       "",
       "[TRUSTED_KEYS] b and a are different keys with one key id"},
      {"a revoked id that is none", {}, "12345678901234567", "revoked_keys: \"12345678901234567\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusOr<TrustPolicy> policy =
        TrustPolicy::Make(false, c.trusted, c.revoked, dir.path(), ReadKeyFile);
    ASSERT_FALSE(policy.ok());
    // Searches for a part of the message, as some cases leave out the scratch folder's path or the
    // end of the text.
    EXPECT_NE(std::string::npos, policy.status().message().find(c.want))
        << policy.status().message();
  }
  // One key under two names is no conflict.
  EXPECT_TRUE(TrustPolicy::Make(false, {{"a", FormatPublicKey(a)}, {"b", FormatPublicKey(a)}}, "",
                                dir.path(), ReadKeyFile)
                  .ok());
}

}  // namespace
}  // namespace station::signing
