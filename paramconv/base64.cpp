// Base64 decoding with the parameter file's rules on line breaks and padding.
#include "paramconv/base64.h"

#include <array>
#include <cstdint>

namespace paramconv {
namespace {

constexpr int kInvalid = -1;
constexpr int kMaxPadding = 2;

// Maps every byte to its 6-bit value, or kInvalid outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (int8_t& v : table) v = kInvalid;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;  // pending bits, right-aligned; never more than 12
  int bit_count = 0;
  int padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') continue;
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      return std::nullopt;  // a CR without its LF
    }
    if (c == '=') {
      if (++padding > kMaxPadding) return std::nullopt;
      continue;
    }
    const int value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kInvalid || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
      bits &= (1u << bit_count) - 1;
    }
  }
  return out;
}

}  // namespace paramconv
