// The walk over the parameter document's tree.
#include "paramconv/parameter_document.h"

#include <locale.h>

#include "paramconv/xml_nesting.h"

namespace paramconv {
namespace {

// Zero bytes after the document text. A UTF-8 lead byte advances TinyXML by
// at most four bytes; once it stands on a zero byte every scan stops.
constexpr size_t kParsePadding = 64;

// The text of an element node: its first child's content when that child is
// text or CDATA. Anything else (no child, a comment, an element, a node that
// is not an element at all) is reported with the given code or kValueHasNoText.
Result TextOf(const TiXmlNode* node, Result not_element, std::string& out) {
  const TiXmlElement* element = node != nullptr ? node->ToElement() : nullptr;
  if (element == nullptr) return not_element;
  const char* text = element->GetText();
  if (text == nullptr) return kValueHasNoText;
  out = text;
  // A line break would end the INI line early and smuggle in a line of its
  // own; CDATA and character references can carry one past the condensing.
  if (out.find_first_of("\r\n") != std::string::npos) return kValueHasLineBreak;
  return kOk;
}

// The C locale for the calling thread while it lives.
class CLocaleScope {
 public:
  CLocaleScope() {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale != locale_t{}) caller_ = ::uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (caller_ != locale_t{}) ::uselocale(caller_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t caller_{};
};

}  // namespace

std::string NormalisedDocument(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size() + kParsePadding);
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    if (text[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  return normalised;
}

bool LoadDocument(TiXmlDocument& doc, std::string_view text) {
  if (text.empty()) return false;
  std::string normalised = NormalisedDocument(text);
  // TinyXML recurses once per level of nesting: a document nested deeper
  // than any parameter file would overflow the stack.
  if (ElementNesting(normalised) > kMaxElementNesting) return false;
  normalised.append(kParsePadding, '\0');
  // White space and letters are those of the C locale whatever the
  // caller's locale, so that the nesting count reads the text as TinyXML
  // does.
  CLocaleScope c_locale;
  doc.Parse(normalised.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  return !doc.Error();
}

Result ReadParameters(const TiXmlDocument& doc, ParameterValues& values) {
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr) return kNoRootElement;
  const TiXmlElement* head = root->FirstChildElement("head");
  if (head == nullptr) return kNoHead;
  if (Result r = TextOf(head->FirstChild(), kBadHeadChild, values[0]); r != kOk) {
    return r;
  }
  // Only a body after head counts: the station's files put head first.
  const TiXmlElement* body = head->NextSiblingElement("body");
  if (body == nullptr) return kNoBody;
  const TiXmlNode* child = body->FirstChild();
  for (size_t i = 1; i < values.size(); ++i) {
    if (Result r = TextOf(child, kBadBodyChild, values[i]); r != kOk) return r;
    child = child->NextSibling();
  }
  return kOk;
}

}  // namespace paramconv
