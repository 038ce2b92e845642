// The result texts against the user documentation's table of codes: a code
// the documentation names but the table lacks is printed as unknown by
// every program that shows it.
#include "paramconv/result.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace paramconv {
namespace {

// The codes of the "Result codes" table of docs/ledgerkin.md.
std::set<int> DocumentedCodes() {
  std::ifstream doc(LEDGERKIN_DOC);
  EXPECT_TRUE(doc.is_open()) << LEDGERKIN_DOC;
  const std::regex row(R"(^\| (-?[0-9]+) \|)");
  std::set<int> codes;
  bool in_table = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("## ", 0) == 0) in_table = line == "## Result codes";
    std::smatch m;
    if (in_table && std::regex_search(line, m, row)) codes.insert(std::stoi(m[1]));
  }
  return codes;
}

TEST(ResultTextTest, EveryDocumentedCodeHasOneText) {
  const std::set<int> documented = DocumentedCodes();
  ASSERT_GE(documented.size(), 20u) << "the documentation's table was not found";
  for (int code : documented) {
    SCOPED_TRACE(code);
    const char* text = ResultTextOf(code);
    ASSERT_NE(nullptr, text);
    EXPECT_NE('\0', text[0]);
  }
  std::set<int> in_table;
  for (const ResultText& r : kResultTexts) {
    EXPECT_TRUE(in_table.insert(r.code).second) << "given twice: " << r.code;
  }
  EXPECT_EQ(documented, in_table) << "a text for a code the documentation does not name";
  EXPECT_EQ(nullptr, ResultTextOf(-20));
}

}  // namespace
}  // namespace paramconv
