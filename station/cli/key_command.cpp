// `hollowstave key new NAME`: a publisher's key pair for signing packages.
#include <cstdio>
#include <optional>
#include <string>

#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/cli/passphrase.h"
#include "station/signing/key_files.h"

namespace station {
namespace {

// Makes a signing key pair in four steps: read the options, obtain the passphrase, generate the
// key, write both files. The passphrase comes before the key, so a missing or mistyped one ends
// the command with nothing written. At the end it prints the station.ini lines that make a station
// trust the new public key.
constexpr const char* kUsage =
    "usage: hollowstave key new NAME [--no-passphrase | --passphrase-file FILE]\n"
    "\n"
    "new     makes an Ed25519 key pair in minisign's formats: the secret key\n"
    "        NAME.key (readable by you only; give it to `package sign`) and the\n"
    "        public key NAME.pub (for stations and `minisign -V`). Neither file\n"
    "        may exist. The secret key is encrypted with a passphrase: the first\n"
    "        line of FILE, else $HOLLOWSTAVE_KEY_PASSPHRASE, else asked twice on\n"
    "        the terminal. --no-passphrase leaves it unencrypted, for a signing\n"
    "        machine that keeps it safe by other means.\n"
    "\n"
    "exit codes: 0 done, 1 failed (a file exists, no passphrase), 2 bad arguments\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "hollowstave key: %s\n", text.c_str());
  return kExitFailure;
}

// "keys/line1" gives "line1", and "keys/" gives an empty string, which New refuses as a name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int New(const Args& args) {
  std::string name, passphrase_file;
  bool no_passphrase = false;
  // Starts at 1 because args[0] is the word "new" that KeyCommand has matched.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-passphrase") {
      no_passphrase = true;
    } else if (args[i] == "--passphrase-file" && i + 1 < args.size()) {
      passphrase_file = args[++i];
    } else if (args[i].starts_with("-") || !name.empty()) {
      // Reached by any unknown option, by a second NAME and by --passphrase-file without a value.
      // A name that begins with a dash has to be written as "./-name".
      return Usage();
    } else {
      name = args[i];
    }
  }
  // The two passphrase options contradict each other, so giving both is an error and neither wins.
  if (name.empty() || BaseName(name).empty() || (no_passphrase && !passphrase_file.empty())) {
    return Usage();
  }
  // Stays empty for --no-passphrase; from here on, an empty optional is what marks the key as
  // unencrypted.
  std::optional<Passphrase> passphrase;
  if (!no_passphrase) {
    StatusOr<Passphrase> given = GetPassphrase(passphrase_file, /*confirm=*/true);
    if (!given.ok()) return Fail(given.status().message());
    passphrase.emplace(std::move(*given));
  }
  StatusOr<signing::SecretKey> key = signing::GenerateSecretKey();
  if (!key.ok()) return Fail(key.status().message());
  const std::string_view phrase = passphrase ? std::string_view(passphrase->text()) : "";
  // No encryption is told by a null pointer, not by an empty text, so the empty view made above is
  // never passed on.
  if (Status written = signing::WriteKeyPair(name, *key, passphrase ? &phrase : nullptr);
      !written.ok()) {
    return Fail(written.message());
  }
  const signing::KeyPairPaths paths = signing::KeyPairPathsOf(name);
  const signing::PublicKey pub = key->Public();
  std::printf("secret key %s (%s)\npublic key %s, key id %s\n\n", paths.secret.c_str(),
              passphrase ? "encrypted with the passphrase" : "not encrypted",
              paths.public_key.c_str(), signing::KeyIdText(pub.id).c_str());
  // The station knows the key by the bare file name: for NAME "keys/line1" the printed line starts
  // with "line1=".
  std::printf("a station trusts it with these lines in its station.ini:\n[TRUSTED_KEYS]\n%s=%s\n",
              BaseName(name).c_str(), signing::FormatPublicKey(pub).c_str());
  return kExitOk;
}

}  // namespace

int KeyCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  if (!args.empty() && args[0] == "new") return New(args);
  return Usage();
}

}  // namespace station
