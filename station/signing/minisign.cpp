/*
 * Turns Ed25519 keys and signatures into minisign's text files and back, and signs and verifies
 * messages with them. The writers fill a fixed-size byte array at the header's offsets and encode
 * it as one base64 line; the parsers split the text with Lines, demand the exact byte count from
 * DecodeBase64 and check the algorithm names before copying fields out. A secret key file is read
 * in two steps: Parse checks its form and keeps the bytes as they stand, then Unlock decrypts and
 * checks them. SignMessage and VerifySignature share Prehash and GlobalMessage, so both sides work
 * on the same bytes.
 */
#include "station/signing/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"

namespace station::signing {
namespace {

// libsodium takes keys and signatures as bare pointers and assumes its own sizes, so an array of
// another size would be read or written past its end.
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kSecretKeyBytes == crypto_sign_SECRETKEYBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);
static_assert(secret_key_layout::kSaltBytes == crypto_pwhash_scryptsalsa208sha256_SALTBYTES);
// The last field of each layout must end where the layout does: 10 + 32 = 42 and 10 + 64 = 74. In
// the secret key the checksum follows the key directly, 62 + 64 = 126.
static_assert(public_key_layout::kKey + kPublicKeyBytes == public_key_layout::kSize);
static_assert(signature_layout::kSignature + kSignatureBytes == signature_layout::kSize);
static_assert(secret_key_layout::kKey + kSecretKeyBytes == secret_key_layout::kChecksum);

constexpr size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// libsodium picks its fastest code once per process; it is safe to ask again.
Status Ready() {
  // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so only a
  // negative result is an error.
  return sodium_init() >= 0 ? Status::Ok() : Status::Error("libsodium cannot start");
}

std::string Base64(const uint8_t* bytes, size_t size) {
  // The encoded length counts a terminating zero: 42 bytes take 56 digits and that zero, 57 in
  // all. The string must have room for it because sodium_bin2base64 writes it.
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

// The `size` bytes that `text` spells, nothing more or less.
bool DecodeBase64(std::string_view text, uint8_t* out, size_t size) {
  size_t decoded = 0;
  const char* end = nullptr;
  // The null argument means that no characters are skipped, so a space inside the line fails. Too
  // many bytes for `out` fail in libsodium, and too few fail at `decoded == size`. Because `end`
  // is passed, libsodium reports where it stopped instead of failing on trailing text, so `end`
  // must be compared with the end of the text.
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         decoded == size && end == text.data() + text.size();
}

// The lines of a small text file; a CR before a line feed is dropped, as is
// an empty last line.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty text gives no lines at all.
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b", since nothing is left after the last line feed. "a\n\n" gives
  // "a" and an empty line, which counts when a caller checks the number of lines.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // This also drops a CR at the very end of a last line that has no line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The comment of `line` after `prefix`; fails when the line lacks it.
StatusOr<std::string> Comment(std::string_view line, std::string_view prefix, const char* what) {
  if (!line.starts_with(prefix)) {
    // `what` finishes the sentence and says where the line was expected, as in: no "trusted
    // comment: " line as its third line.
    return Status::Error(std::string("no \"") + std::string(prefix) + "\" line " + what);
  }
  return std::string(line.substr(prefix.size()));
}

// Compares exactly as many bytes as `name` has, with no bound of its own; `bytes` must hold at
// least that many. Case matters, which is what tells "Ed" from "ED".
bool Same(const uint8_t* bytes, std::string_view name) {
  return std::memcmp(bytes, name.data(), name.size()) == 0;
}

void Put(uint8_t* out, std::string_view name) { std::memcpy(out, name.data(), name.size()); }

// The sum covers the name "Ed", the key id and the 64 key bytes, in that order. The salt and the
// limits are not part of it.
std::array<uint8_t, secret_key_layout::kChecksumBytes> Checksum(const KeyId& id,
                                                                const uint8_t* key) {
  std::array<uint8_t, secret_key_layout::kChecksumBytes> sum{};
  crypto_generichash_state state;
  // The output length, 158 - 126 = 32 bytes, is a parameter of BLAKE2b itself, so it must be the
  // same here and in the final call.
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kEd25519.data()),
                            kEd25519.size());
  crypto_generichash_update(&state, id.data(), id.size());
  crypto_generichash_update(&state, key, kSecretKeyBytes);
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

// The scrypt stream that encrypts a secret key's last part, XORed over it.
Status ApplyKdf(uint8_t* bytes, std::string_view passphrase) {
  namespace L = secret_key_layout;
  // 158 - 54 = 104 bytes: the key id (8), the key (64) and the checksum (32).
  std::array<uint8_t, L::kSize - L::kEncrypted> stream{};
  // The salt and limits lie before the encrypted part, so they can be read while the rest is still
  // encrypted. A caller that encrypts must store them before calling.
  const uint64_t ops = platform::GetLe(bytes + L::kOpsLimit, 8);
  const uint64_t mem = platform::GetLe(bytes + L::kMemLimit, 8);
  // On failure `bytes` is left as it was, since the XOR comes only after a complete stream.
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), passphrase.data(),
                                         passphrase.size(), bytes + L::kSalt, ops,
                                         static_cast<size_t>(mem)) != 0) {
    return Status::Error("cannot derive the key's encryption from the passphrase (it takes " +
                         std::to_string(mem >> 20) + " MiB of memory)");
  }
  // XOR undoes itself, so the same call encrypts in FormatSecretKeyFile and decrypts in Unlock.
  for (size_t i = 0; i < stream.size(); ++i) bytes[L::kEncrypted + i] ^= stream[i];
  // The stream together with the file would give the key away. A plain memset of an array about to
  // go out of scope could be optimized out; sodium_memzero is not.
  sodium_memzero(stream.data(), stream.size());
  return Status::Ok();
}

// Unkeyed, 64 bytes whatever the message's length. Signer and verifier must both use this size,
// because a shorter BLAKE2b is not a prefix of a longer one.
std::array<uint8_t, kPrehashBytes> Prehash(std::string_view message) {
  std::array<uint8_t, kPrehashBytes> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(message.data()),
                     message.size(), nullptr, 0);
  return hash;
}

// What the global signature signs: the signature, then the trusted comment.
std::vector<uint8_t> GlobalMessage(const Signature& s) {
  // No separator is needed: the signature has a fixed 64 bytes, so the comment starts at byte 64.
  // The untrusted comment is left out, and neither signature covers it.
  std::vector<uint8_t> message(s.signature.begin(), s.signature.end());
  message.insert(message.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  return message;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint64_t value = platform::GetLe(id.data(), id.size());
  std::string text;
  // Takes the 16 digits from the top down and skips zeros until the first other digit. The bytes
  // 34 12 00 ... are the number 0x1234 and give "1234". The test for shift 0 lets an id of zero
  // still give "0".
  for (int shift = 60; shift >= 0; shift -= 4) {
    const char digit = kHex[(value >> shift) & 15];
    if (digit != '0' || !text.empty() || shift == 0) text += digit;
  }
  return text;
}

StatusOr<KeyId> ParseKeyIdText(std::string_view text) {
  uint64_t value = 0;
  // More than 16 digits would push the first ones out of the 64 bits without a trace, so the
  // length is checked as well as the digits.
  bool valid = !text.empty() && text.size() <= 2 * kKeyIdBytes;
  for (char c : text) {
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range serves both cases. Decimal
    // digits are tested on `c` itself.
    const char lower = static_cast<char>(c | 0x20);
    const int digit = c >= '0' && c <= '9'           ? c - '0'
                      : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10
                                                     : -1;
    // One bad character makes the whole text invalid. The loop still runs on, and the mask turns
    // its -1 into 15, but that value is thrown away below.
    valid = valid && digit >= 0;
    value = value << 4 | static_cast<uint64_t>(digit & 15);
  }
  if (!valid) {
    return Status::Error("\"" + std::string(text) + "\" is not a key id (1 to 16 hex digits)");
  }
  KeyId id{};
  platform::PutLe(id.data(), value, id.size());
  return id;
}

std::string FormatPublicKey(const PublicKey& key) {
  namespace L = public_key_layout;
  std::array<uint8_t, L::kSize> bytes{};
  Put(bytes.data() + L::kAlgorithm, kEd25519);
  std::copy(key.id.begin(), key.id.end(), bytes.begin() + L::kKeyId);
  std::copy(key.key.begin(), key.key.end(), bytes.begin() + L::kKey);
  return Base64(bytes.data(), bytes.size());
}

std::string FormatPublicKeyFile(const PublicKey& key) {
  return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" +
         FormatPublicKey(key) + "\n";
}

StatusOr<PublicKey> ParsePublicKey(std::string_view text) {
  namespace L = public_key_layout;
  std::vector<std::string_view> lines = Lines(text);
  // The comment is dropped only when it is the first of exactly two lines and has the prefix; any
  // other two-line text still has two lines below and fails.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  std::array<uint8_t, L::kSize> bytes{};
  // The line count is tested first, so lines[0] is read only when it exists.
  if (lines.size() != 1 || !DecodeBase64(lines[0], bytes.data(), bytes.size())) {
    return Status::Error("not a minisign public key (a comment line, then " +
                         std::to_string(L::kSize) + " bytes in base64)");
  }
  if (!Same(bytes.data() + L::kAlgorithm, kEd25519)) {
    return Status::Error("not an Ed25519 minisign public key");
  }
  PublicKey key;
  std::copy_n(bytes.begin() + L::kKeyId, key.id.size(), key.id.begin());
  std::copy_n(bytes.begin() + L::kKey, key.key.size(), key.key.begin());
  return key;
}

// Declaring the copy operations leaves the class without a move, so returning or assigning a key
// copies it, and each copy wipes its own bytes here.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

PublicKey SecretKey::Public() const {
  PublicKey pub;
  pub.id = id;
  // Copies the second half of the secret key rather than computing it from the seed, so the result
  // is right only when the halves belong together. Unlock checks that for keys read from a file.
  crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.data());
  return pub;
}

StatusOr<SecretKey> GenerateSecretKey() {
  if (Status ready = Ready(); !ready.ok()) return ready;
  SecretKey secret;
  // libsodium insists on writing the public key separately; it is also the second half of the
  // secret key, so this copy is not kept.
  std::array<uint8_t, kPublicKeyBytes> pub{};
  crypto_sign_keypair(pub.data(), secret.key.data());
  // The id is drawn on its own and not derived from the key, so it can't be worked out again from
  // the key bytes.
  randombytes_buf(secret.id.data(), secret.id.size());
  return secret;
}

StatusOr<std::string> FormatSecretKeyFile(const SecretKey& key, const std::string_view* passphrase,
                                          KdfLimits limits) {
  namespace L = secret_key_layout;
  if (Status ready = Ready(); !ready.ok()) return ready;
  // Bytes left at zero matter: without a passphrase the derivation's name, salt and limits stay
  // zero, and Parse takes the two zero name bytes to mean unencrypted.
  std::array<uint8_t, L::kSize> bytes{};
  Put(bytes.data() + L::kSignatureAlgorithm, kEd25519);
  Put(bytes.data() + L::kChecksumAlgorithm, kBlake2b);
  std::copy(key.id.begin(), key.id.end(), bytes.begin() + L::kKeyId);
  std::copy(key.key.begin(), key.key.end(), bytes.begin() + L::kKey);
  // The checksum is taken from the plain key and then encrypted with it, which lets Unlock
  // recognize a wrong passphrase.
  const auto sum = Checksum(key.id, key.key.data());
  std::copy(sum.begin(), sum.end(), bytes.begin() + L::kChecksum);
  // Null means unencrypted; a pointer to an empty passphrase still encrypts.
  if (passphrase != nullptr) {
    Put(bytes.data() + L::kKdfAlgorithm, kScrypt);
    // A new salt each time makes two files of the same key and passphrase differ. It and the
    // limits must be in place before ApplyKdf, which reads them from `bytes`.
    randombytes_buf(bytes.data() + L::kSalt, L::kSaltBytes);
    platform::PutLe(bytes.data() + L::kOpsLimit, limits.opslimit, 8);
    platform::PutLe(bytes.data() + L::kMemLimit, limits.memlimit, 8);
    if (Status derived = ApplyKdf(bytes.data(), *passphrase); !derived.ok()) {
      // The derivation failed before encrypting anything, so the array still holds the plain key.
      sodium_memzero(bytes.data(), bytes.size());
      return derived;
    }
  }
  std::string text = std::string(kUntrustedPrefix) + "minisign " +
                     (passphrase != nullptr ? "encrypted " : "") + "secret key\n" +
                     Base64(bytes.data(), bytes.size()) + "\n";
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

StatusOr<SecretKeyFile> SecretKeyFile::Parse(std::string_view text) {
  namespace L = secret_key_layout;
  const std::vector<std::string_view> lines = Lines(text);
  SecretKeyFile file;
  // Unlike a public key, a secret key is not accepted as its base64 line alone.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix) ||
      !DecodeBase64(lines[1], file.bytes_.data(), file.bytes_.size())) {
    return Status::Error("not a minisign secret key (a comment line, then " +
                         std::to_string(L::kSize) + " bytes in base64)");
  }
  const uint8_t* b = file.bytes_.data();
  const bool plain = b[L::kKdfAlgorithm] == 0 && b[L::kKdfAlgorithm + 1] == 0;
  // Checked here because these names are never encrypted, so an unknown algorithm is reported
  // before anyone is asked for a passphrase.
  if (!Same(b + L::kSignatureAlgorithm, kEd25519) || !Same(b + L::kChecksumAlgorithm, kBlake2b) ||
      !(plain || Same(b + L::kKdfAlgorithm, kScrypt))) {
    return Status::Error("a minisign secret key of an algorithm this program does not know");
  }
  return file;
}

SecretKeyFile::~SecretKeyFile() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Parse lets through only "Sc" or two zero bytes, so false means unencrypted.
bool SecretKeyFile::encrypted() const {
  return Same(bytes_.data() + secret_key_layout::kKdfAlgorithm, kScrypt);
}

StatusOr<SecretKey> SecretKeyFile::Unlock(std::string_view passphrase) const {
  namespace L = secret_key_layout;
  if (Status ready = Ready(); !ready.ok()) return ready;
  // Decrypting a copy leaves the file as read, so Unlock can be tried again with another
  // passphrase.
  std::array<uint8_t, L::kSize> bytes = bytes_;
  if (encrypted()) {
    if (Status derived = ApplyKdf(bytes.data(), passphrase); !derived.ok()) return derived;
  }
  SecretKey key;
  std::copy_n(bytes.begin() + L::kKeyId, key.id.size(), key.id.begin());
  std::copy_n(bytes.begin() + L::kKey, key.key.size(), key.key.begin());
  const auto want = Checksum(key.id, key.key.data());
  const std::array<uint8_t, L::kChecksumBytes> zero{};
  // A checksum of 32 zero bytes passes only in an unencrypted file; the comparison of the halves
  // below then stands alone.
  const bool sum_ok =
      sodium_memcmp(bytes.data() + L::kChecksum, want.data(), want.size()) == 0 ||
      // minisign leaves an unencrypted key's checksum empty
      (!encrypted() && std::equal(zero.begin(), zero.end(), bytes.begin() + L::kChecksum));
  sodium_memzero(bytes.data(), bytes.size());
  // The public half must be the one the seed makes: a key that signs with
  // one and names another would make signatures nobody can verify.
  std::array<uint8_t, kPublicKeyBytes> pub{};
  std::array<uint8_t, kSecretKeyBytes> again{};
  // Reads only the first 32 bytes of the key, the seed, and builds the full 64 bytes from it for
  // comparison with those read.
  crypto_sign_seed_keypair(pub.data(), again.data(), key.key.data());
  const bool halves_ok = sodium_memcmp(again.data(), key.key.data(), again.size()) == 0;
  sodium_memzero(again.data(), again.size());
  // The checksum is reported first: a wrong passphrase garbles the halves too, and would otherwise
  // be called damage.
  if (!sum_ok) {
    return Status::Error(encrypted() ? "wrong passphrase for the secret key"
                                     : "the secret key is damaged (its checksum differs)");
  }
  if (!halves_ok) return Status::Error("the secret key is damaged (its halves differ)");
  return key;
}

Signature SignMessage(const SecretKey& key, std::string_view message,
                      std::string_view trusted_comment, std::string_view untrusted_comment) {
  Signature s;
  s.untrusted_comment = untrusted_comment;
  s.trusted_comment = trusted_comment;
  s.prehashed = true;
  s.key_id = key.id;
  const auto hash = Prehash(message);
  crypto_sign_detached(s.signature.data(), nullptr, hash.data(), hash.size(), key.key.data());
  // The global signature covers the first one, so `s.signature` and the trusted comment must be
  // set before this.
  const std::vector<uint8_t> global = GlobalMessage(s);
  crypto_sign_detached(s.global_signature.data(), nullptr, global.data(), global.size(),
                       key.key.data());
  return s;
}

std::string FormatSignature(const Signature& s) {
  namespace L = signature_layout;
  std::array<uint8_t, L::kSize> bytes{};
  // The name is how a reader learns whether to hash the message before verifying.
  Put(bytes.data() + L::kAlgorithm, s.prehashed ? kPrehashed : kEd25519);
  std::copy(s.key_id.begin(), s.key_id.end(), bytes.begin() + L::kKeyId);
  std::copy(s.signature.begin(), s.signature.end(), bytes.begin() + L::kSignature);
  return std::string(kUntrustedPrefix) + s.untrusted_comment + "\n" +
         Base64(bytes.data(), bytes.size()) + "\n" + std::string(kTrustedPrefix) +
         s.trusted_comment + "\n" + Base64(s.global_signature.data(), s.global_signature.size()) +
         "\n";
}

StatusOr<Signature> ParseSignature(std::string_view text) {
  namespace L = signature_layout;
  const std::vector<std::string_view> lines = Lines(text);
  // A line break inside a comment would also show up here, as a fifth line.
  if (lines.size() != 4) {
    return Status::Error("not a minisign signature: it has " + std::to_string(lines.size()) +
                         " lines, not 4");
  }
  Signature s;
  StatusOr<std::string> untrusted = Comment(lines[0], kUntrustedPrefix, "at its start");
  StatusOr<std::string> trusted = Comment(lines[2], kTrustedPrefix, "as its third line");
  if (!untrusted.ok()) return untrusted.status().Prefixed("not a minisign signature: ");
  if (!trusted.ok()) return trusted.status().Prefixed("not a minisign signature: ");
  s.untrusted_comment = std::move(*untrusted);
  s.trusted_comment = std::move(*trusted);
  std::array<uint8_t, L::kSize> bytes{};
  // The two lengths differ: 74 bytes are 100 base64 characters and 64 bytes are 88. Only the form
  // is checked here; VerifySignature does the rest.
  if (!DecodeBase64(lines[1], bytes.data(), bytes.size()) ||
      !DecodeBase64(lines[3], s.global_signature.data(), s.global_signature.size())) {
    return Status::Error("not a minisign signature: a signature line is not " +
                         std::to_string(L::kSize) + " and " + std::to_string(kSignatureBytes) +
                         " bytes in base64");
  }
  if (Same(bytes.data() + L::kAlgorithm, kPrehashed)) {
    s.prehashed = true;
  } else if (Same(bytes.data() + L::kAlgorithm, kEd25519)) {
    s.prehashed = false;
  } else {
    return Status::Error("a minisign signature of an algorithm this program does not know");
  }
  std::copy_n(bytes.begin() + L::kKeyId, s.key_id.size(), s.key_id.begin());
  std::copy_n(bytes.begin() + L::kSignature, s.signature.size(), s.signature.begin());
  return s;
}

Status VerifySignature(const PublicKey& key, const Signature& s, std::string_view message) {
  if (Status ready = Ready(); !ready.ok()) return ready;
  // The id only picks the clearer message. It is not covered by either signature, so equal ids
  // prove nothing and both checks below still run.
  if (key.id != s.key_id) {
    return Status::Error("signed by key " + KeyIdText(s.key_id) + ", not by key " +
                         KeyIdText(key.id));
  }
  int rc = 0;
  if (s.prehashed) {
    const auto hash = Prehash(message);
    rc = crypto_sign_verify_detached(s.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(s.signature.data(),
                                     reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (rc != 0) return Status::Error("the signature does not match the signed file");
  // Until this second check passes, only the message is known to be the key's, not the trusted
  // comment.
  const std::vector<uint8_t> global = GlobalMessage(s);
  if (crypto_sign_verify_detached(s.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return Status::Error("the signature of the trusted comment does not match it");
  }
  return Status::Ok();
}

}  // namespace station::signing
