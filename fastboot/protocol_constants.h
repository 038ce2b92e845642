// Wire constants of fastboot shared by the client and the device simulator.
// Only constants live here: each side has its own parser, so that the
// simulator stays an independent check of the client.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fastboot {

// Status packets: a four-letter code and up to 60 bytes of text.
inline constexpr size_t kMaxStatusPacket = 64;
inline constexpr size_t kStatusCodeSize = 4;
inline constexpr size_t kMaxCommandLength = 64;
inline constexpr const char* kStatusOkay = "OKAY";
inline constexpr const char* kStatusFail = "FAIL";
inline constexpr const char* kStatusData = "DATA";
inline constexpr const char* kStatusInfo = "INFO";

// Loopback transport ("fastboot over TCP", protocol version 1): after the
// 4-byte handshake each packet is an unsigned 8-byte big-endian length and
// that many bytes.
//   handshake: 'F' 'B' <two ASCII digits of the version>
//   packet:    [u64 BE length][payload]
inline constexpr const char* kLoopbackHandshake = "FB01";
inline constexpr size_t kLoopbackHandshakeSize = 4;
inline constexpr size_t kLoopbackHeaderSize = 8;
inline constexpr uint16_t kDefaultTcpPort = 5554;

// Loopback devices register in the device folder (platform/runtime_dir.h)
// as a socket named <vid>_<pid>_<instance> (vid and pid as four lower-case
// hex digits).

// Fastboot USB interface: vendor class, subclass 0x42, protocol 0x03.
inline constexpr uint8_t kFastbootClass = 0xFF;
inline constexpr uint8_t kFastbootSubclass = 0x42;
inline constexpr uint8_t kFastbootProtocol = 0x03;

// Android sparse image format (little-endian).
//   file header (28 bytes): magic u32, major u16, minor u16, file_hdr_sz u16,
//     chunk_hdr_sz u16, blk_sz u32, total_blks u32, total_chunks u32,
//     image_checksum u32
//   chunk header (12 bytes): chunk_type u16, reserved u16, chunk_sz u32
//     (in blocks), total_sz u32 (header and data, in bytes)
inline constexpr uint32_t kSparseMagic = 0xED26FF3A;
inline constexpr size_t kSparseFileHeaderSize = 28;
inline constexpr size_t kSparseChunkHeaderSize = 12;
inline constexpr uint16_t kSparseChunkRaw = 0xCAC1;
inline constexpr uint16_t kSparseChunkFill = 0xCAC2;
inline constexpr uint16_t kSparseChunkDontCare = 0xCAC3;
inline constexpr uint16_t kSparseChunkCrc32 = 0xCAC4;

}  // namespace fastboot
