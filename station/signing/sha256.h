// SHA-256 through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them: hashing an image as it streams by costs
// less than reading it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace station::signing {

inline constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<uint8_t, kSha256Bytes>;

// A running hash over bytes fed in any number of pieces.
class Sha256 {
 public:
  Sha256();  // throws std::bad_alloc when libcrypto cannot set one up
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything fed since construction or the last Finish;
  // the hash starts over afterwards.
  Sha256Digest Finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest Sha256Of(std::string_view bytes);

// 64 lower-case hex digits, as sha256sum prints a digest.
std::string HexDigest(const Sha256Digest& digest);
// The digest that 64 hex digits (either case) spell; nullopt for any other text.
std::optional<Sha256Digest> ParseHexDigest(std::string_view text);

}  // namespace station::signing
