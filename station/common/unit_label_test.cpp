// What a label may be: text a person scanned, kept as given but for the
// blanks around it; controls, broken UTF-8 and overlong labels refused.
#include "station/common/unit_label.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(UnitLabel, KeepsScannedTextAndRefusesTheRest) {
  struct Case {
    std::string text;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"SN-0042", "SN-0042"},
      {"  00:1A:2B:3C:4D:5E ", "00:1A:2B:3C:4D:5E"},  // a scanner's trailing blank
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},  // data, escaped when shown
      {"../../etc/passwd", "../../etc/passwd"},
      {"Bestellung \xc3\xa4\xe2\x82\xac", "Bestellung \xc3\xa4\xe2\x82\xac"},
      {std::string(kMaxLabelBytes, 'x'), nullptr},  // replaced below: the longest allowed
      {std::string(kMaxLabelBytes + 1, 'x'), nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"SN\n42", nullptr},
      {"SN\x1b[2J", nullptr},
      {"SN\x7f", nullptr},
      {"SN\xc2\x85", nullptr},  // U+0085, a C1 control
      {"SN\xff", nullptr},
      {"SN\xc3", nullptr},      // cut short
      {"SN\xc0\xaf", nullptr},  // overlong '/'
      {std::string("SN\0X", 4), nullptr},
  };
  cases[5].stored = cases[5].text.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto label = CheckLabel(c.text);
    if (!c.stored) {
      EXPECT_FALSE(label.ok());
      continue;
    }
    ASSERT_TRUE(label.ok()) << label.status().message();
    EXPECT_EQ(c.stored, *label);
  }
}

}  // namespace
}  // namespace station
