/* The functions libCrateling.so exports with C linkage: one file into a
 * single gzip member and back, and ustar archives of files. Paths are
 * NUL-terminated 8-bit strings owned by the caller; "\" counts as "/" except
 * in CreateTarArchive. Each call is self-contained and hands back nothing
 * that must be freed. */
#ifndef HOLLOWSTAVE_ARCHIVE_CRATELING_H_
#define HOLLOWSTAVE_ARCHIVE_CRATELING_H_

#include <stddef.h>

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

/* One file of an archive written by CreateTarArchive. */
typedef struct CratelingMember {
  const char* path; /* the regular file to store, a POSIX path */
  const char* name; /* its name in the archive, "/" between folders */
} CratelingMember;

/* Writes a ustar archive of `count` members to `tar_path`, in order, for
 * archives that anyone extracts readable: files mode 0644, folders 0755,
 * owner root:root (0/0). Each folder of a name gets its own entry before the
 * first file in it. Paths and names are taken byte for byte ("\" is an
 * ordinary character) and have no length limit of their own.
 * 0 success; -1 `members` is null while `count` is not 0; -2 `tar_path` is
 * null; -3 a path is null, empty or names nothing; -7 a name is null, empty,
 * absolute, has an empty, "." or ".." part, is given twice or is also the
 * folder of another name; -6 a file is larger than 8 GiB - 1; -4 a path is
 * not a regular file or cannot be read, or the archive cannot be written.
 * On failure the archive is left as it was. Prints nothing. */
int CreateTarArchive(const CratelingMember* members, size_t count, const char* tar_path);

#ifdef __cplusplus
}
#endif

#endif /* HOLLOWSTAVE_ARCHIVE_CRATELING_H_ */
