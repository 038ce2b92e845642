// The nesting count against TinyXML itself: for documents built to hide
// levels from a count that reads XML by the book (end tags in comments,
// CDATA, processing instructions and quoted values, end tags swallowed by
// a multi-byte character) the count must never fall below the depth of the
// tree TinyXML builds, and documents past the bound never reach TinyXML.
#include "paramconv/xml_nesting.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "paramconv/parameter_document.h"
#include "paramconv/test_support.h"

namespace paramconv {
namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max() - 1;

// The depth of the tree TinyXML builds from `text`, parsed directly.
size_t TinyXmlDepth(const std::string& text) {
  TiXmlDocument doc;
  const std::string padded = text + std::string(64, '\0');
  doc.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  return testing::ElementDepth(doc);
}

std::string Repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kUtf8Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kBom = "\xEF\xBB\xBF";

TEST(XmlNestingTest, NeverBelowTinyXmlsDepth) {
  // 300 levels: past the bound, yet shallow enough for TinyXML to parse
  // here without the guard.
  constexpr size_t n = 300;
  struct Case {
    const char* name;
    std::string text;
    size_t tinyxml_depth;  // what TinyXML builds, as a check on the case itself
    size_t counted = 0;    // when not the same
  } cases[] = {
      {"plain nesting", Repeat("<a>", n) + Repeat("</a>", n), n},
      {"unclosed tags", Repeat("<a>", n), n},
      {"end tags inside comments", Repeat("<a><!-- </a> -->", n), n},
      {"end tags inside CDATA", Repeat("<a><![CDATA[</a>]]>", n), n},
      {"end tags inside a processing instruction", Repeat("<a><?pi </a>", n), n},
      {"end tags inside a doctype", Repeat("<a><!DOCTYPE </a>", n), n},
      {"quoted > / and end tags in attributes", Repeat("<a x='/>' y=\"</a>\" z='>'>", n), n},
      {"a declaration with a quoted > inside elements",
       Repeat("<a><?xml version='>' encoding=\"</a>\"?>", n), n},
      {"end tags swallowed by a 4-byte lead after a UTF-8 declaration",
       kUtf8Declaration + Repeat("<a>x\xF0</a>", n), n},
      {"end tags swallowed by a 2-byte lead after a byte-order mark",
       kBom + Repeat("<a>x\xC3</a>", n), n},
      {"a closing quote swallowed by a 3-byte lead",
       kUtf8Declaration + Repeat("<a x='\xE9'>' y='1'>", n), n},
      {"the same bytes without a UTF-8 declaration close every level",
       Repeat("<a>x\xF0</a>", n), 1},
      {"a Latin-1 declaration reads bytes one by one",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Repeat("<a>x\xF0</a>", n), 1,
       // The count does not read the declaration's value: it takes the
       // deeper of the two readings.
       n},
      {"empty-element tags are no levels", "<r>" + Repeat("<a/><b x='1' />", n) + "</r>", 2},
      {"empty-element tags inside open ones", Repeat("<a><b/>", n), n + 1},
      {"start tags in comments and CDATA are no levels",
       "<r>" + Repeat("<!-- <a><b> --><![CDATA[<c><d>]]>", n) + "</r>", 1},
      {"a name taking bytes above 127", Repeat("<\xC3\xA9t\xC3\xA9>", n), n},
      {"end tags with blanks", Repeat("<a>", n) + Repeat("</a \n>", n), n},
      // UTF-8 mode skips a byte-order mark between "<" and the name, so an
      // end tag without it closes the element and the levels after count.
      {"a byte-order mark before a name",
       kUtf8Declaration + "<r><\xEF\xBB\xBF" "b></b>" + Repeat("<a>", n), n + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.tinyxml_depth, TinyXmlDepth(c.text)) << "the case does not test what it says";
    const size_t counted = c.counted != 0 ? c.counted : c.tinyxml_depth;
    EXPECT_EQ(counted, ElementNesting(c.text, kNoLimit));
    TiXmlDocument doc;
    if (counted > kMaxElementNesting) {
      EXPECT_EQ(kMaxElementNesting + 1, ElementNesting(c.text));
      EXPECT_FALSE(LoadDocument(doc, c.text));
      EXPECT_EQ(nullptr, doc.FirstChild()) << "TinyXML must not see the document";
    }
  }
}

TEST(XmlNestingTest, TheBoundItself) {
  for (size_t depth : {kMaxElementNesting, kMaxElementNesting + 1}) {
    SCOPED_TRACE(depth);
    const std::string text = Repeat("<a>", depth) + "x" + Repeat("</a>", depth);
    TiXmlDocument doc;
    EXPECT_EQ(depth <= kMaxElementNesting, LoadDocument(doc, text));
  }
  // Wide documents are fine however many elements they hold.
  const std::string wide = "<r>" + Repeat("<v>1</v>", 100000) + "</r>";
  TiXmlDocument doc;
  EXPECT_TRUE(LoadDocument(doc, wide));
}

}  // namespace
}  // namespace paramconv
