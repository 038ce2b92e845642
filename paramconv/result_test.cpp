// The result texts against the user documentation's table of codes: a code
// the documentation names but the table lacks is printed as unknown by
// every program that shows it.
#include "paramconv/result.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace paramconv {
namespace {

// The code of a table row "| -19 | ...", or nullopt for any other line.
std::optional<int> RowCode(const std::string& line) {
  if (line.rfind("| ", 0) != 0) return std::nullopt;
  size_t end = 2;
  if (end < line.size() && line[end] == '-') ++end;
  const size_t digits = end;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == digits || line.compare(end, 2, " |") != 0) return std::nullopt;
  return std::stoi(line.substr(2, end - 2));
}

// The codes of the "Result codes" table of docs/ledgerkin.md.
std::set<int> DocumentedCodes() {
  std::ifstream doc(LEDGERKIN_DOC);
  EXPECT_TRUE(doc.is_open()) << LEDGERKIN_DOC;
  std::set<int> codes;
  bool in_table = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("## ", 0) == 0) in_table = line == "## Result codes";
    if (!in_table) continue;
    if (const std::optional<int> code = RowCode(line)) codes.insert(*code);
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
