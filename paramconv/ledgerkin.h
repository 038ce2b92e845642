/* The converter's exported entry point, as the station calls it: a base64
 * XML parameter file turned into an INI file. */
#ifndef PARAMCONV_LEDGERKIN_H_
#define PARAMCONV_LEDGERKIN_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Converts the parameter file `param_path` into the INI file `ini_name` in
 * the directory `out_dir`. Returns 0 on success or a negative code per kind
 * of failure (listed in the user documentation). The strings stay the
 * caller's; nothing is returned that must be freed. Safe to call from
 * several threads at once. */
__attribute__((visibility("default"))) int Ledgerkin(const char* param_path,
                                                     const char* out_dir,
                                                     const char* ini_name);

#ifdef __cplusplus
}
#endif

#endif /* PARAMCONV_LEDGERKIN_H_ */
