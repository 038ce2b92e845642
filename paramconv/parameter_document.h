// The parameter document's layout: which nine texts of the XML tree become
// which INI keys, and the walk that picks them out.
#pragma once

#include <tinyxml.h>

#include <array>
#include <string>
#include <string_view>

#include "paramconv/result.h"

namespace paramconv {

struct IniEntry {
  std::string_view section;
  std::string_view key;
};

// The INI file's keys in the order they are written: the serial number from
// head's first child, then body's first eight children by position.
inline constexpr std::array<IniEntry, 9> kIniLayout = {{
    {"head", "TRANSACTION_SN"},
    {"body", "POS_REF_NO"},
    {"body", "MCHT_NO"},
    {"body", "MCHT_NAME"},
    {"body", "TERM_NO"},
    {"body", "EQUIP_TYPE"},
    {"body", "KEY_SEQ"},
    {"body", "NET_KEY"},
    {"body", "POS_KEY"},
}};

using ParameterValues = std::array<std::string, kIniLayout.size()>;

// The document bytes `text` as TinyXML's own file loader hands them to its
// parser: CR LF and a lone CR become LF, and the text ends at its first NUL.
std::string NormalisedDocument(std::string_view text);

// Loads `doc` from the document bytes `text` as TinyXML's own file loader
// does (line ends normalised to LF, the text ending at its first NUL; empty
// text is an error), but from a buffer of ours with zero bytes after the
// text: TinyXML's UTF-8 stepping can jump a few bytes past the end of a
// text that ends in a truncated multi-byte sequence, and must land in
// memory that belongs to the buffer. A document nested deeper than
// kMaxElementNesting (xml_nesting.h) is not handed to TinyXML at all. True
// when the document parsed.
bool LoadDocument(TiXmlDocument& doc, std::string_view text);

// Reads the nine values of `doc` in layout order into `values`. Returns kOk,
// or the code of the first fault met in that order (kNoRootElement, kNoHead,
// kBadHeadChild, kValueHasNoText, kNoBody, kBadBodyChild,
// kValueHasLineBreak); `values` is then partly filled and must not be used.
// Names are compared case-sensitively and only for "head" and "body";
// children are taken by position.
Result ReadParameters(const TiXmlDocument& doc, ParameterValues& values);

}  // namespace paramconv
