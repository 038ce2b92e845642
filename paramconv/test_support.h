// Helpers shared by the converter's tests: a base64 encoder of their own
// (independent of the decoder under test), parameter documents and the
// INI text a conversion must produce.
#pragma once

#include <tinyxml.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_order.h"

namespace paramconv::testing {

// Standard base64 with padding, broken by `line_end` after every `width`
// characters (never when width is 0).
inline std::string EncodeBase64(std::string_view bytes, size_t width = 0,
                                std::string_view line_end = "\r\n") {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    char group[3] = {};
    bytes.copy(group, n, i);
    const auto v = static_cast<unsigned>(platform::GetBe(group, 3));
    for (size_t k = 0; k < 4; ++k) {
      flat.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  if (width == 0) return flat;
  std::string broken;
  for (size_t i = 0; i < flat.size(); i += width) {
    broken.append(flat.substr(i, width)).append(line_end);
  }
  return broken;
}

using Values = std::array<std::string, 9>;

inline const Values kSampleValues = {
    "20240501000123", "000123",           "898340149000001",
    "Corner Shop Ltd", "10000001",        "P2000",
    "01",              "0123456789ABCDEF", "FEDCBA9876543210"};

// A parameter document in the station's usual, indented shape.
inline std::string Document(const Values& v = kSampleValues) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<param>\n"
         "  <head>\n"
         "    <TRANSACTION_SN>" + v[0] + "</TRANSACTION_SN>\n"
         "  </head>\n"
         "  <body>\n"
         "    <POS_REF_NO>" + v[1] + "</POS_REF_NO>\n"
         "    <MCHT_NO>" + v[2] + "</MCHT_NO>\n"
         "    <MCHT_NAME>" + v[3] + "</MCHT_NAME>\n"
         "    <TERM_NO>" + v[4] + "</TERM_NO>\n"
         "    <EQUIP_TYPE>" + v[5] + "</EQUIP_TYPE>\n"
         "    <KEY_SEQ>" + v[6] + "</KEY_SEQ>\n"
         "    <NET_KEY>" + v[7] + "</NET_KEY>\n"
         "    <POS_KEY>" + v[8] + "</POS_KEY>\n"
         "  </body>\n"
         "</param>\n";
}

// The exact bytes of the INI file for `v`.
inline std::string IniText(const Values& v = kSampleValues) {
  return "[head]\r\nTRANSACTION_SN=" + v[0] + "\r\n[body]\r\nPOS_REF_NO=" + v[1] +
         "\r\nMCHT_NO=" + v[2] + "\r\nMCHT_NAME=" + v[3] + "\r\nTERM_NO=" + v[4] +
         "\r\nEQUIP_TYPE=" + v[5] + "\r\nKEY_SEQ=" + v[6] + "\r\nNET_KEY=" + v[7] +
         "\r\nPOS_KEY=" + v[8] + "\r\n";
}

// The deepest element nesting in the tree TinyXML built (also from a
// document it gave up on: the elements read so far stay in the tree),
// walked without recursion.
inline size_t ElementDepth(const TiXmlNode& root) {
  size_t deepest = 0;
  std::vector<std::pair<const TiXmlNode*, size_t>> pending = {{&root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    const size_t here = depth + (node->ToElement() != nullptr ? 1 : 0);
    deepest = std::max(deepest, here);
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
      pending.emplace_back(child, here);
    }
  }
  return deepest;
}

}  // namespace paramconv::testing
