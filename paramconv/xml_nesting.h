// How deep TinyXML's recursive parser would descend into a document, found
// by one linear pass over its bytes before TinyXML sees them: the parser
// recurses once per element inside an element, and a few tens of thousands
// of levels overflow a thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace paramconv {

// Elements may nest this deep in a parameter document (the root counts as
// one). Real files use three levels; the stack TinyXML needs for this many
// is a few hundred KiB at most.
inline constexpr size_t kMaxElementNesting = 256;

// The deepest element nesting TinyXML reaches while it parses `text` (the
// text exactly as it is handed to TinyXML: line ends normalised, no NUL
// inside), or `limit` + 1 as soon as the nesting passes `limit`.
//
// The count follows TinyXML's own reading of the text rather than the XML
// rules, so that it is never lower than the depth TinyXML reaches: it
// counts the elements whose start tags are open at the same time, and does
// not count what TinyXML reads as a comment (<!-- to -->), CDATA (<![CDATA[
// to ]]>), a declaration (<?xml to the first > outside its quoted values),
// another <? or <! construct (to the first >), an attribute value (quoted,
// so < > / inside do not count) or an empty-element tag (<a/>). Where
// TinyXML steps over a multi-byte UTF-8 character (after a UTF-8 byte-order
// mark or declaration) the count steps alike, and since the encoding is
// only known from the declaration's value, the text is counted both ways
// and the larger count taken. What follows a point where TinyXML would
// give up parsing may still be counted; that only errs on documents that
// do not parse anyway.
size_t ElementNesting(std::string_view text, size_t limit = kMaxElementNesting);

}  // namespace paramconv
