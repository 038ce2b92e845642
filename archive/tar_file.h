// The tar writers: CreateTarFile, a ustar archive of listed files, each under
// its base name with fixed modes and owner; CreateTarArchive, files under
// names the caller gives (folders included), readable by whoever extracts
// them. Both store in list order and copy in large blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/crateling.h"
#include "archive/file_io.h"
#include "archive/tar_format.h"

namespace crateling {

// Size of each content read and archive write.
inline constexpr size_t kTarCopyBlockSize = size_t{1} << 20;

// The entries of a "*"-separated list: every asterisk ends an entry except
// one at the very end; an empty list has no entries. Empty entries are kept
// (the caller refuses them).
std::vector<std::string_view> SplitFileList(std::string_view file_list);

// The name a path is stored under: the text after its last "\" or "/" (the
// whole path when it has none).
std::string_view EntryName(std::string_view path);

// What of `name` fits the header's 100-byte name field: all of it, or its
// first 100 bytes cut back to the start of a UTF-8 character that would
// not fit whole. A longer name is stored whole in a pax extended header
// before its member; readers that do not know pax get this one.
std::string_view FallbackName(std::string_view name);

// Whether `name` may name a file in a CreateTarArchive archive: relative
// ("/" between folders), with no empty, "." or ".." part, so that it lands
// inside the folder it is extracted into.
bool IsMemberName(std::string_view name);

// The folders `name` lies in, outermost first, without their trailing "/":
// "a/b/c" gives "a" and "a/b".
std::vector<std::string_view> FoldersOf(std::string_view name);

// One record of a pax extended header, "<length> <keyword>=<value>\n",
// where the length counts the whole record, its own digits included.
std::string PaxRecord(std::string_view keyword, std::string_view value);

// The header block of one member, checksum included. A folder
// (kTypeDirectory) gets the stamp's folder mode, anything else its file mode.
std::array<uint8_t, tar::kBlockSize> BuildHeader(std::string_view name,
                                                 uint64_t size, int64_t mtime,
                                                 char typeflag = tar::kTypeRegular,
                                                 const tar::Stamp& stamp = tar::kFixedStamp);

// Writes the archive of `file_list` to `tar_path` (system paths; either may
// be null). Returns kOk or one of the kTar* codes of result_codes.h. Every
// entry is checked before anything is created; the archive appears only once
// complete, and on failure an existing file at `tar_path` is left as it was.
int CreateTarFile(const char* file_list, const char* tar_path, Memory& memory);

// Writes the archive of `count` members to `tar_path`, paths and names taken
// byte for byte (no backslash mapping, no length limit of its own), with
// tar::kReadableStamp; each folder a name lies in gets its own entry before
// the first file in it. Returns kOk or a kTar* code: kTarNoList for null
// `members` with a count, kTarBadName for a name IsMemberName refuses or one
// another member takes (the same name, or a folder of another name). Checks,
// atomicity and failures otherwise as CreateTarFile's.
int CreateTarArchive(const CratelingMember* members, size_t count, const char* tar_path,
                     Memory& memory);

}  // namespace crateling
