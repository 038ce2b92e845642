// The station folder, socket names and the packet codec.
#include "platform/station_wire.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/byte_order.h"
#include "platform/station_messages.h"

namespace platform::station_wire {
namespace {

// Does not grow `out` or check bounds: the string must already hold offset + width bytes.
void PutLe(std::string& out, size_t offset, uint64_t value, size_t width) {
  platform::PutLe(out.data() + offset, value, width);
}

// Checks no bounds either, so DecodePacket and DecodeAnswer test the size before each call.
uint64_t GetLe(std::string_view in, size_t offset, size_t width) {
  return platform::GetLe(in.data() + offset, width);
}

// `total` may exceed the header, leaving room for the fields EncodeCopyData adds. The zero fill
// also supplies the reserved field, which DecodePacket requires to be zero.
std::string Header(uint32_t message, int64_t wparam, int64_t lparam, size_t total) {
  std::string out(total, '\0');
  PutLe(out, kMessageOffset, message, 4);
  PutLe(out, kWParamOffset, static_cast<uint64_t>(wparam), 8);
  PutLe(out, kLParamOffset, static_cast<uint64_t>(lparam), 8);
  return out;
}

}  // namespace

uint64_t CaptionHash(std::string_view caption) {
  uint64_t hash = kFnvOffsetBasis;
  for (char c : caption) {
    // Without the cast, a byte such as 0xE9 would be negative where char is signed and its sign
    // extension would flip the upper 56 bits, giving a different socket name.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string SocketName(std::string_view caption) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t hash = CaptionHash(caption);
  std::string name(16, '0');
  // Highest digit first: i = 0 shifts by 60, i = 15 by 0. Leading zeros stay, so the name always
  // has 16 characters.
  for (int i = 0; i < 16; ++i) name[static_cast<size_t>(i)] = kHex[(hash >> (60 - 4 * i)) & 0xF];
  return name;
}

std::string SocketPath(const std::string& directory, std::string_view caption) {
  return directory + "/" + SocketName(caption);
}

std::string EncodePost(uint32_t message, int64_t wparam, int64_t lparam) {
  return Header(message, wparam, lparam, kHeaderSize);
}

// A 5-byte text gives a packet of 41 bytes: 36 before the text, cbData 5, then the text. lParam is
// sent as 0.
std::string EncodeCopyData(int64_t wparam, uint64_t dw_data, std::string_view text) {
  std::string out = Header(WM_COPYDATA, wparam, 0, kTextOffset);
  PutLe(out, kDwDataOffset, dw_data, 8);
  PutLe(out, kCbDataOffset, text.size(), 4);
  out.append(text);
  return out;
}

std::string EncodeAnswer(int64_t result) {
  std::string out(kAnswerSize, '\0');
  PutLe(out, 0, static_cast<uint64_t>(result), 8);
  return out;
}

std::optional<Packet> DecodePacket(std::string_view bytes) {
  // The size test comes first, so the reserved field is read only when it exists.
  if (bytes.size() < kHeaderSize || GetLe(bytes, kReservedOffset, 4) != 0) return std::nullopt;
  Packet packet;
  packet.message = static_cast<uint32_t>(GetLe(bytes, kMessageOffset, 4));
  packet.wparam = static_cast<int64_t>(GetLe(bytes, kWParamOffset, 8));
  packet.lparam = static_cast<int64_t>(GetLe(bytes, kLParamOffset, 8));
  if (packet.message != WM_COPYDATA) {
    if (bytes.size() != kHeaderSize) return std::nullopt;
    return packet;
  }
  // Also keeps the subtraction below from wrapping around for packets of 24 to 35 bytes.
  if (bytes.size() < kTextOffset) return std::nullopt;
  packet.dw_data = GetLe(bytes, kDwDataOffset, 8);
  const uint64_t cb_data = GetLe(bytes, kCbDataOffset, 4);
  // The length must match exactly: 41 bytes with cbData 5 pass, with 4 or 6 they do not.
  if (cb_data > kMaxText || bytes.size() - kTextOffset != cb_data) return std::nullopt;
  // An empty text still sets the optional, which tells it apart from a plain message.
  packet.text = std::string(bytes.substr(kTextOffset));
  return packet;
}

std::optional<int64_t> DecodeAnswer(std::string_view bytes) {
  if (bytes.size() != kAnswerSize) return std::nullopt;
  return static_cast<int64_t>(GetLe(bytes, 0, 8));
}

}  // namespace platform::station_wire
