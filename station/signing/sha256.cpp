/*
 * Hashes through one libcrypto context per object, set up at construction and again by each
 * Finish, so Update may follow either. The one-shot function runs that cycle once on a local
 * object, and the two hex functions turn a digest into text and back without a context.
 */
#include "station/signing/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace station::signing {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A constructor that throws gets no destructor call, so the context is freed here;
  // EVP_MD_CTX_free accepts null.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t size) {
  // With a context that initialised, SHA-256's update has no failure.
  EVP_DigestUpdate(ctx_, data, size);
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &size);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Finish();
}

std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    // High half first: 0xA5 gives 10, then 5, so "a5".
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::optional<Sha256Digest> ParseHexDigest(std::string_view text) {
  if (text.size() != 2 * kSha256Bytes) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    // Tested before the halves are joined, as the cast would turn a -1 into an ordinary byte.
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

}  // namespace station::signing
