/* The three functions libCrateling.so exports with C linkage: one file into a
 * single gzip member and back, and a ustar archive of listed files. Paths are
 * NUL-terminated 8-bit strings owned by the caller; "\" counts as "/". Each
 * call is self-contained and hands back nothing that must be freed. */
#ifndef HOLLOWSTAVE_ARCHIVE_CRATELING_H_
#define HOLLOWSTAVE_ARCHIVE_CRATELING_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Compresses `source_path` into `target_path` (replaced when it exists).
 * 0 success; -1 nothing exists at the source; -4 the source cannot be opened
 * or read; -3 no memory ("malloc SourceBuffer failed" / "malloc TargetBuffer
 * failed" on standard output, or nothing for deflate's work area); -2 the
 * target cannot be written ("open output file failed"). On failure the target
 * is left as it was. */
int GzipFile(const char* source_path, const char* target_path);

/* Restores the first gzip member of `source_path` into `target_path`.
 * 0 success; -1 the source is missing or cannot be read; -3 no memory; -2 the
 * target cannot be written; -5 not a gzip member (magic, method or reserved
 * flags); -6 a damaged member (bad deflate data, early end, CRC-32 or length
 * differing from the trailer). On failure the target is left as it was. */
int UnGzipFile(const char* source_path, const char* target_path);

/* Writes a ustar archive of the "*"-separated `file_list` to `tar_path`.
 * 0 success; -1 `file_list` is null; -2 `tar_path` is null; -3 a listed path
 * does not exist or an entry is empty; -5 a listed path is longer than 259
 * characters; -6 a listed file is larger than 8 GiB - 1; -4 the archive
 * cannot be written or a listed file cannot be read. On failure the archive
 * is left as it was. Prints nothing. */
int CreateTarFile(const char* file_list, const char* tar_path);

#ifdef __cplusplus
}
#endif

#endif /* HOLLOWSTAVE_ARCHIVE_CRATELING_H_ */
