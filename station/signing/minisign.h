// signing/: what makes a package trustworthy, apart from where it lives.
// It owns the minisign formats (keys, signatures; this file), key files
// (key_files.h), the package manifest (manifest.h), SHA-256 (sha256.h) and
// the station's trust rules (trust.h: trusted keys, revoked key ids,
// whether a package must be signed). It never opens a zip or a station
// directory, so that anything that checks a package links it alone; it may
// include common/status.h and the platform seam, nothing else of the
// station.
//
// The minisign formats, so that Debian's `minisign` and this program use
// each other's keys and signatures: Ed25519 through libsodium, every file a
// few lines of text, each binary part base64 on a line of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "station/common/status.h"

namespace station::signing {

// The algorithm names, two bytes each, at the start of every binary part.
inline constexpr std::string_view kEd25519 = "Ed";    // a key; a signature of the file itself
inline constexpr std::string_view kPrehashed = "ED";  // a signature of the file's BLAKE2b-512
inline constexpr std::string_view kScrypt = "Sc";     // the secret key is encrypted
inline constexpr std::string_view kBlake2b = "B2";    // the secret key's checksum

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The longest comment a signature or key carries, so that every minisign
// reads it.
inline constexpr size_t kMaxCommentBytes = 1000;

inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;  // the seed, then the public key
inline constexpr size_t kSignatureBytes = 64;

// Public key, 42 bytes: [0,2) "Ed" | [2,10) key id | [10,42) Ed25519 public key.
namespace public_key_layout {
inline constexpr size_t kAlgorithm = 0, kKeyId = 2, kKey = 10, kSize = 42;
}
// Signature line, 74 bytes: [0,2) "ED" or "Ed" | [2,10) key id | [10,74)
// the Ed25519 signature. The global signature line below the trusted
// comment is 64 bytes: the signature of these 64 bytes and the trusted
// comment's text after them.
namespace signature_layout {
inline constexpr size_t kAlgorithm = 0, kKeyId = 2, kSignature = 10, kSize = 74;
}
// Secret key, 158 bytes: [0,2) "Ed" | [2,4) "Sc", or two zero bytes when
// not encrypted | [4,6) "B2" | [6,38) scrypt salt | [38,46) opslimit, LE |
// [46,54) memlimit, LE | [54,62) key id | [62,126) secret key | [126,158)
// BLAKE2b-256 of "Ed", key id and secret key. When encrypted, [54,158) is
// XORed with as many bytes of scrypt(passphrase, salt, opslimit, memlimit).
namespace secret_key_layout {
inline constexpr size_t kSignatureAlgorithm = 0, kKdfAlgorithm = 2, kChecksumAlgorithm = 4,
                        kSalt = 6, kOpsLimit = 38, kMemLimit = 46, kKeyId = 54, kKey = 62,
                        kChecksum = 126, kSize = 158;
inline constexpr size_t kSaltBytes = kOpsLimit - kSalt;
inline constexpr size_t kChecksumBytes = kSize - kChecksum;
inline constexpr size_t kEncrypted = kKeyId;  // the encrypted part runs to the end
}  // namespace secret_key_layout

// A key's id: 8 random bytes that name it in signatures.
using KeyId = std::array<uint8_t, kKeyIdBytes>;

// The id as minisign shows it: the 8 bytes read as a little-endian number,
// in upper-case hex without leading zeros ("8DDAB8FAAC3455B9", and
// "9FCCA0C9A3C3BC1" for 09FC...).
std::string KeyIdText(const KeyId& id);
// The id that 1 to 16 hex digits spell (either case; missing leading
// zeros are zeros). Fails for any other text.
StatusOr<KeyId> ParseKeyIdText(std::string_view text);

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, kPublicKeyBytes> key{};
};

// The base64 line of a public key ("RW..."), what `minisign -P` takes.
std::string FormatPublicKey(const PublicKey& key);
// A public key file: the untrusted comment naming the key id, then the line.
std::string FormatPublicKeyFile(const PublicKey& key);
// A public key file's text, or its base64 line alone. Fails with what is
// wrong with it.
StatusOr<PublicKey> ParsePublicKey(std::string_view text);

// A secret key in memory; its bytes are wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;

  KeyId id{};
  std::array<uint8_t, kSecretKeyBytes> key{};

  PublicKey Public() const;
};

// A new key pair with a random key id. Fails only when the system's
// randomness cannot be had.
StatusOr<SecretKey> GenerateSecretKey();

// The cost of deriving a secret key's encryption from its passphrase. A
// key file carries it, so any limits read back; kSensitiveKdf is what
// `minisign -G` chooses (1 GiB, seconds of work for each guess).
struct KdfLimits {
  uint64_t opslimit;
  uint64_t memlimit;
};
inline constexpr KdfLimits kSensitiveKdf = {uint64_t{1} << 25, uint64_t{1} << 30};

// A secret key file: encrypted with `passphrase` when it is given, else
// unencrypted (`minisign -W` reads it). Fails only when the derivation
// cannot run (the limits' memory is not there).
StatusOr<std::string> FormatSecretKeyFile(const SecretKey& key, const std::string_view* passphrase,
                                          KdfLimits limits = kSensitiveKdf);

// A secret key file as read, before the passphrase is known.
class SecretKeyFile {
 public:
  // Fails with what is wrong with the text (not a secret key, an unknown
  // algorithm).
  static StatusOr<SecretKeyFile> Parse(std::string_view text);
  ~SecretKeyFile();

  bool encrypted() const;
  // The key, decrypted with `passphrase` when encrypted (ignored when not).
  // Fails "wrong passphrase" when the checksum does not match, or when the
  // key's halves do not belong together.
  StatusOr<SecretKey> Unlock(std::string_view passphrase) const;

 private:
  std::array<uint8_t, secret_key_layout::kSize> bytes_{};
};

struct Signature {
  std::string untrusted_comment;
  bool prehashed = true;  // "ED"; false for a legacy "Ed" signature
  KeyId key_id{};
  std::array<uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<uint8_t, kSignatureBytes> global_signature{};
};

// A prehashed signature of `message` and of `trusted_comment`. Comments
// hold no line break and at most kMaxCommentBytes (the caller's to check).
Signature SignMessage(const SecretKey& key, std::string_view message,
                      std::string_view trusted_comment, std::string_view untrusted_comment);

// The four lines of a .minisig file.
std::string FormatSignature(const Signature& signature);
// A .minisig file's text. Fails with what is wrong with it (too short,
// not base64, an unknown algorithm).
StatusOr<Signature> ParseSignature(std::string_view text);

// Whether `signature` is `key`'s for `message` and its trusted comment.
// Fails when the key ids differ or either signature does not verify.
Status VerifySignature(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace station::signing
