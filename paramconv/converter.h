// One conversion of a base64 parameter file into the station's INI file:
// the file handling around the decoder and the document walk.
#pragma once

#include "paramconv/result.h"
#include "platform/env.h"

namespace paramconv {

// Decodes the parameter file at `param_path`, reads the document's nine
// values and writes them as the INI file `ini_name` in the directory
// `out_dir`, in one write, with the bytes the profile writer would give.
// Paths are in the system's form (backslashes allowed); a backslash is put
// between `out_dir` and the file names unless `out_dir` already ends in one
// or in a slash. `ini_name` must be a plain file name (no separator, not
// "." or ".."). The arguments are only read and may be null (each has its
// code); `env` answers only whether the parameter file exists.
//
// Returns kOk once the INI file holds exactly the nine values, or the code
// of the first failure (result.h). Failures of the arguments, of reading
// or decoding the parameter file, of the path lengths and kTempNotCreated
// touch no file; every later failure has removed an older INI file of the
// same name and leaves no new one. The decoded document never appears under a name in
// `out_dir`, and the INI file is created readable by its owner only.
// Calls may run at the same time, also on the same `out_dir`.
Result Convert(platform::Env* env, const char* param_path, const char* out_dir,
               const char* ini_name);

}  // namespace paramconv
