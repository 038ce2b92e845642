// The gzip member layout (RFC 1952) as this library writes and reads it.
//
//   +---+---+---+---+---+---+---+---+---+---+=============+---+---+---+---+---+---+---+---+
//   |ID1|ID2|CM |FLG|     MTIME     |XFL|OS | deflate ... | CRC-32        | ISIZE         |
//   +---+---+---+---+---+---+---+---+---+---+=============+---+---+---+---+---+---+---+---+
//   Optional fields follow OS when FLG asks for them: FEXTRA (2-byte length,
//   data), FNAME and FCOMMENT (zero-terminated), FHCRC (2 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace crateling::gzip {

inline constexpr uint8_t kId1 = 0x1F;
inline constexpr uint8_t kId2 = 0x8B;
inline constexpr uint8_t kMethodDeflate = 8;

inline constexpr uint8_t kFlagText = 0x01;
inline constexpr uint8_t kFlagHeaderCrc = 0x02;
inline constexpr uint8_t kFlagExtra = 0x04;
inline constexpr uint8_t kFlagName = 0x08;
inline constexpr uint8_t kFlagComment = 0x10;
inline constexpr uint8_t kFlagReserved = 0xE0;

inline constexpr size_t kHeaderSize = 10;
inline constexpr size_t kTrailerSize = 8;

// Every member we write starts with these bytes: no name, no time, no flags,
// so that the same source always gives the same file.
inline constexpr uint8_t kFixedHeader[kHeaderSize] = {kId1, kId2, kMethodDeflate,
                                                      0, 0, 0, 0, 0, 0, 0};

// Deflate settings: level 6, raw stream with a 32 KiB window, zlib's default
// memory level and strategy.
inline constexpr int kLevel = 6;
inline constexpr int kRawWindowBits = -15;
inline constexpr int kMemLevel = 8;

}  // namespace crateling::gzip
