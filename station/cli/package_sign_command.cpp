// `hollowstave package sign ZIP --key SECRET`: a publisher signs a package.
#include <cstdio>
#include <optional>
#include <string>

#include "station/cli/commands.h"
#include "station/cli/passphrase.h"
#include "station/packages/package_sign.h"
#include "station/signing/key_files.h"
#include "station/signing/manifest.h"

namespace station {
namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave package: %s\n", text.c_str());
  return kExitFailure;
}

// The key of the secret key file at `path`, unlocked with its passphrase
// when it has one.
StatusOr<signing::SecretKey> LoadSecretKey(const std::string& path,
                                           const std::string& passphrase_file) {
  // Reading comes before any question, so a missing or malformed key file fails without asking for
  // a passphrase.
  StatusOr<signing::SecretKeyFile> file = signing::ReadSecretKeyFile(path);
  if (!file.ok()) return file.status();
  std::optional<Passphrase> passphrase;
  // Only an encrypted key needs a passphrase. It is asked once, without confirmation, because a
  // mistyped one shows when the key is unlocked.
  if (file->encrypted()) {
    StatusOr<Passphrase> given = GetPassphrase(passphrase_file, /*confirm=*/false);
    if (!given.ok()) return given.status();
    // Passphrase has no default constructor and no assignment, so it is built in place by moving.
    // It lives until this function returns, past the Unlock call.
    passphrase.emplace(std::move(*given));
  }
  StatusOr<signing::SecretKey> key = file->Unlock(passphrase ? passphrase->text() : "");
  // The path in front tells the user which key file failed.
  if (!key.ok()) return key.status().Prefixed(path + ": ");
  return key;
}

}  // namespace

// Bad arguments return kExitUsage without a message of its own. args[0] is skipped as the verb.
int PackageSignCommand(const Args& args) {
  std::string zip, key_path, comment, passphrase_file;
  for (size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--key" && has_value) {
      key_path = args[++i];
    } else if (args[i] == "--comment" && has_value) {
      comment = args[++i];
    } else if (args[i] == "--passphrase-file" && has_value) {
      // A second word that is not an option is refused here, so one call signs one zip. An option
      // lacking its value lands here too.
      passphrase_file = args[++i];
    } else if (args[i].starts_with("--") || !zip.empty()) {
      return kExitUsage;
    } else {
      zip = args[i];
    }
  }
  if (zip.empty() || key_path.empty()) return kExitUsage;
  StatusOr<signing::SecretKey> key = LoadSecretKey(key_path, passphrase_file);
  if (!key.ok()) return Fail(key.status().message());
  // The key is unlocked by now: a wrong passphrase ends the command before the zip is handed over.
  StatusOr<SignResult> result = SignPackageZip(zip, *key, comment);
  if (!result.ok()) return Fail(result.status().message());
  std::printf("signed %s: %zu files in %s, key %s\ntrusted comment: %s\n", zip.c_str(),
              result->files, signing::kManifestName, signing::KeyIdText(key->id).c_str(),
              result->trusted_comment.c_str());
  return kExitOk;
}

}  // namespace station
