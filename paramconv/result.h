// Result codes of the parameter converter, as the exported function returns
// them: 0 for success, a distinct negative code for each kind of failure;
// and what each one means, in one table for every program that shows them
// (the station includes this header without linking the converter).
#pragma once

namespace paramconv {

enum Result : int {
  kOk = 0,
  kNullParamPath = -1,        // param_path is null
  kNullOutDir = -2,           // out_dir is null
  kParamFileMissing = -3,     // nothing exists at param_path
  kTempNotCreated = -4,       // the document's temporary file cannot be made in out_dir
  kValueHasNoText = -5,       // one of the nine values has no text
  kNullIniName = -6,          // ini_name is null
  kPathTooLong = -7,          // a joined path is longer than 255 characters
  kParamFileUnreadable = -8,  // param_path cannot be opened or read as a file
  kInvalidBase64 = -9,        // the parameter file is not valid base64 text
  kNotXml = -10,              // the decoded document does not parse
  kNoRootElement = -11,       // the document holds no element
  kNoHead = -12,              // the root element has no "head" child
  kBadHeadChild = -13,        // head's first child is missing or not an element
  kNoBody = -14,              // no "body" follows "head" under the root
  kBadBodyChild = -15,        // one of body's first eight children is missing or not an element
  kValueHasLineBreak = -16,   // a value would not fit on one INI line
  kIniNotWritten = -17,       // the INI file could not be written
  kInternalFailure = -18,     // memory ran out, or another unexpected failure
  kBadIniName = -19,          // ini_name is empty, ".", "..", or holds a path separator
};

struct ResultText {
  Result code;
  const char* text;
};

// What each result means to the person who called the converter.
inline constexpr ResultText kResultTexts[] = {
    {kOk, "success: the INI file holds the nine values"},
    {kNullParamPath, "the parameter file path is null"},
    {kNullOutDir, "the output directory is null"},
    {kParamFileMissing, "nothing exists at the parameter file path"},
    {kTempNotCreated,
     "no file can be created in the output directory (missing, not writable, full)"},
    {kValueHasNoText, "one of the nine values has no text"},
    {kNullIniName, "the INI name is null"},
    {kPathTooLong,
     "the output directory joined with tmp.xml or the INI name is longer than 255 characters"},
    {kParamFileUnreadable,
     "the parameter file cannot be read as a file (a directory, a FIFO, no permission)"},
    {kInvalidBase64, "the parameter file is not valid base64 text"},
    {kNotXml, "the decoded document is not well-formed XML, or nests deeper than 256 elements"},
    {kNoRootElement, "the document holds no element"},
    {kNoHead, "the root element has no head child element"},
    {kBadHeadChild, "head has no children, or its first child is not an element"},
    {kNoBody, "no body element follows head under the root"},
    {kBadBodyChild,
     "body has fewer than eight children, or one of its first eight is not an element"},
    {kValueHasLineBreak, "a value holds a line break, which one INI line cannot carry"},
    {kIniNotWritten,
     "the INI file cannot be written (directory missing, the name is a directory, disk full)"},
    {kInternalFailure, "memory ran out"},
    {kBadIniName,
     "the INI name is empty, \".\" or \"..\", or holds a / or \\ (it must name a file directly in "
     "the output directory)"},
};

// The text of `code`, or null for a code the converter never returns.
constexpr const char* ResultTextOf(int code) {
  for (const ResultText& r : kResultTexts) {
    if (r.code == code) return r.text;
  }
  return nullptr;
}

}  // namespace paramconv
