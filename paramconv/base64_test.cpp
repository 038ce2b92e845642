// The decoder's alphabet, line-break and padding rules.
#include "paramconv/base64.h"

#include <gtest/gtest.h>

#include "paramconv/test_support.h"

namespace paramconv {
namespace {

using namespace std::string_literals;

// Table-driven checks feed DecodeBase64 accepted and refused texts, then a round trip encodes
// bytes with the test support's encoder and decodes them again. A short tail such as "TWE" carries
// 18 bits, giving two bytes and dropping two bits.
TEST(Base64Test, ValidTexts) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE", "Ma"},  // padding is not required
      {"TQ", "M"},
      {"T", ""},      // six bits make no byte
      {"TW\r\nFu", "Man"},
      {"TW\nFu\n", "Man"},
      {"\r\n\nTWFu\r\n\r\n", "Man"},
      {"TQ=\r\n=", "M"},
      {"TQ==\n", "M"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"AAA=", "\0\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::EncodeBase64(c.text));  // printable either way
    EXPECT_EQ(std::optional<std::string>(c.want), DecodeBase64(c.text));
  }
}

TEST(Base64Test, InvalidTexts) {
  // The s suffix on "TW\0Fu" keeps the NUL inside the string; a plain literal would stop there and
  // leave "TW", which decodes to "M".
  const std::string cases[] = {
      "TW Fu",       "TW\tFu",      "TW\rFu",   "TWFu\r",     "TW\r\r\nFu",
      "TQ===",       "TQ=\n=\n=",   "=TWFu",    "TQ==TQ==",   "T=Q",
      "TW-u",        "TW_u",        "TWFu\xC3\xA9", "TW\0Fu"s, "TWFu."};
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::EncodeBase64(text));
    EXPECT_EQ(std::nullopt, DecodeBase64(text));
  }
}

// Every byte value survives, whatever the line length and line end.
TEST(Base64Test, RoundTripsAllBytesAcrossLineBreaks) {
  std::string bytes;
  // 7 is odd, so i * 7 modulo 256 takes each byte value once in 256 steps.
  for (int i = 0; i < 256 * 3 + 1; ++i) bytes.push_back(static_cast<char>(i * 7));
  struct Case {
    size_t width;
    const char* line_end;
  } cases[] = {{0, ""}, {64, "\r\n"}, {76, "\r\n"}, {76, "\n"}, {1, "\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // The lengths 769, 768 and 767 leave 1, 0 and 2 bytes in the last group, which covers the
    // three padding forms.
    for (size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
      const std::string part = bytes.substr(0, len);
      EXPECT_EQ(part, DecodeBase64(testing::EncodeBase64(part, c.width, c.line_end)));
    }
  }
}

}  // namespace
}  // namespace paramconv
