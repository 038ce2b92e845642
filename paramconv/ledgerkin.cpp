// The library's only export: the C entry point the station calls, with the
// real environment and no exception crossing into the caller.
#include "paramconv/ledgerkin.h"

#include "paramconv/converter.h"

extern "C" int Ledgerkin(const char* param_path, const char* out_dir,
                         const char* ini_name) {
  try {
    return paramconv::Convert(platform::Env::Default(), param_path, out_dir,
                              ini_name);
  } catch (...) {
    // In practice std::bad_alloc from a huge parameter file; the files in
    // flight are cleaned up by their owners during unwinding.
    return paramconv::kInternalFailure;
  }
}
