// Result codes of the parameter converter, as the exported function returns
// them: 0 for success, a distinct negative code for each kind of failure.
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

}  // namespace paramconv
