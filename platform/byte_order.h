// Byte-order coding of fixed-width integers in byte buffers: little-endian
// for the sparse image format and the station link's packets, big-endian
// for the 8-byte length of fastboot over TCP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The `width` bytes at `in`, least significant first (width at most 8).
inline uint64_t GetLe(const void* in, size_t width) {
  const auto* p = static_cast<const uint8_t*>(in);
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = value << 8 | p[i - 1];
  return value;
}

// Stores the low `width` bytes of `value` at `out`, least significant first.
inline void PutLe(void* out, uint64_t value, size_t width) {
  auto* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t GetLe16(const void* in) { return static_cast<uint16_t>(GetLe(in, 2)); }
inline uint32_t GetLe32(const void* in) { return static_cast<uint32_t>(GetLe(in, 4)); }

// The `width` bytes at `in`, most significant first (width at most 8).
inline uint64_t GetBe(const void* in, size_t width) {
  const auto* p = static_cast<const uint8_t*>(in);
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | p[i];
  return value;
}

inline uint64_t GetBe64(const void* in) { return GetBe(in, 8); }

// Stores `value` as 8 bytes at `out`, most significant first.
inline void PutBe64(void* out, uint64_t value) {
  auto* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
}

}  // namespace platform
