// Fuzzes the decoder and the document walk on arbitrary bytes: the input is
// decoded as a parameter file, and both the decoded bytes and the raw input
// are loaded as documents the way a conversion loads them and walked. Each
// text is also parsed by TinyXML directly (the inputs are too short to nest
// dangerously), and the nesting count must never fall below the depth of
// the tree TinyXML builds.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "paramconv/base64.h"
#include "paramconv/parameter_document.h"
#include "paramconv/test_support.h"
#include "paramconv/xml_nesting.h"

namespace {

void CheckNestingCount(const std::string& bytes) {
  const std::string text = paramconv::NormalisedDocument(bytes);
  const size_t counted =
      paramconv::ElementNesting(text, std::numeric_limits<size_t>::max() - 1);
  TiXmlDocument doc;
  doc.Parse((text + std::string(64, '\0')).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  if (paramconv::testing::ElementDepth(doc) > counted) std::abort();
}

void LoadAndWalk(const std::string& bytes) {
  CheckNestingCount(bytes);
  TiXmlDocument doc;
  if (!paramconv::LoadDocument(doc, bytes)) return;
  paramconv::ParameterValues values;
  if (paramconv::ReadParameters(doc, values) == paramconv::kOk) {
    for (const std::string& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = paramconv::DecodeBase64(input)) {
    if (decoded->size() > input.size()) std::abort();
    LoadAndWalk(*decoded);
  }
  LoadAndWalk(input);
  return 0;
}
