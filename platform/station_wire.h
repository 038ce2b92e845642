// Where stations publish themselves and the packets that travel between a
// worker and a station, shared by the worker's link and every station.
// The layout is fixed: stations written in other languages depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::station_wire {

// Every packet, little-endian:
//   0      4      8              16             24
//   | msg  | zero | wParam (i64) | lParam (i64) |
// WM_COPYDATA continues:
//   24             32             36
//   | dwData (u64) | cbData (u32) | cbData bytes of text (no NUL) |
// The station answers WM_COPYDATA with one packet: | result (i64) |.
inline constexpr size_t kMessageOffset = 0;
inline constexpr size_t kReservedOffset = 4;
inline constexpr size_t kWParamOffset = 8;
inline constexpr size_t kLParamOffset = 16;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kDwDataOffset = 24;
inline constexpr size_t kCbDataOffset = 32;
inline constexpr size_t kTextOffset = 36;
inline constexpr size_t kAnswerSize = 8;

// The longest text a station accepts; far beyond any failure text, small
// enough for one packet of a local socket.
inline constexpr uint32_t kMaxText = 64 * 1024;
inline constexpr size_t kMaxPacket = kTextOffset + kMaxText;

// How long a worker waits for the answer to its failure text.
inline constexpr unsigned kAnswerWaitMs = 5000;

// FNV-1a, 64 bit, of the caption's bytes.
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t CaptionHash(std::string_view caption);
// The socket's file name for a caption: the hash as 16 lower-case hex digits.
std::string SocketName(std::string_view caption);
// The socket's path in the station folder `directory` (see
// platform/runtime_dir.h): directory + "/" + SocketName(caption).
std::string SocketPath(const std::string& directory, std::string_view caption);

// One decoded packet; `text` is set for WM_COPYDATA only.
struct Packet {
  uint32_t message = 0;
  int64_t wparam = 0;
  int64_t lparam = 0;
  uint64_t dw_data = 0;
  std::optional<std::string> text;
};

std::string EncodePost(uint32_t message, int64_t wparam, int64_t lparam);
std::string EncodeCopyData(int64_t wparam, uint64_t dw_data, std::string_view text);
std::string EncodeAnswer(int64_t result);

// The packet in `bytes`, or nullopt when it is not a well-formed packet: a
// short header, a non-zero reserved field, a WM_COPYDATA whose cbData
// disagrees with the bytes that follow or exceeds kMaxText, or trailing
// bytes after a plain message.
std::optional<Packet> DecodePacket(std::string_view bytes);
// The answer's result, or nullopt when `bytes` is not exactly one answer.
std::optional<int64_t> DecodeAnswer(std::string_view bytes);

}  // namespace platform::station_wire
