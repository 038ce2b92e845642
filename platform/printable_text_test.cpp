#include "platform/printable_text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(EscapeControls, ControlsBecomeHexAndTextStaysAsItWas) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"product:M50|serialno:S1", "product:M50|serialno:S1"},
      {"", ""},
      // A forged line of its own, and a recoloured terminal.
      {"S1\r\n12:00:01 ended port=2 result=done", "S1\\x0d\\x0a12:00:01 ended port=2 result=done"},
      {"\x1b[31mRED\x1b[0m\x07", "\\x1b[31mRED\\x1b[0m\\x07"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      // C1 CSI (U+009B) in UTF-8, and U+0080, U+009F: both bytes; U+00A0
      // and other UTF-8 pass.
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0|caf\xc3\xa9|\xe2\x82\xac", "\\xc2\\x80|\\xc2\\x9f|\xc2\xa0|caf\xc3\xa9|\xe2\x82\xac"},
      // A lone lead byte at the end, invalid UTF-8 and a literal "\x41"
      // stay bytes as they are.
      {"end\xc2", "end\xc2"},
      {"\xff\xfe \\x41", "\xff\xfe \\x41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, EscapeControls(c.text));
  }
}

}  // namespace
}  // namespace platform
