// Fuzzes the decoder and the document walk on arbitrary bytes: the input is
// decoded as a parameter file, and both the decoded bytes and the raw input
// are loaded as documents the way a conversion loads them and walked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "paramconv/base64.h"
#include "paramconv/parameter_document.h"

namespace {

void LoadAndWalk(const std::string& bytes) {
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
