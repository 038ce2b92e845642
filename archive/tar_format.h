// The ustar header block as this library writes it. Byte map (offset size):
//   0 100 name | 100 8 mode | 108 8 uid | 116 8 gid | 124 12 size |
//   136 12 mtime | 148 8 chksum | 156 1 typeflag | 157 100 linkname |
//   257 6 magic | 263 2 version | 265 32 uname | 297 32 gname |
//   329 8 devmajor | 337 8 devminor | 345 155 prefix | 500 12 fill
#pragma once

#include <cstddef>
#include <cstdint>

namespace crateling::tar {

inline constexpr size_t kBlockSize = 512;
inline constexpr size_t kEndBlocks = 2;  // zero blocks closing the archive

inline constexpr size_t kNameOffset = 0;
inline constexpr size_t kNameSize = 100;
inline constexpr size_t kModeOffset = 100;
inline constexpr size_t kUidOffset = 108;
inline constexpr size_t kGidOffset = 116;
inline constexpr size_t kSizeOffset = 124;
inline constexpr size_t kMtimeOffset = 136;
inline constexpr size_t kChecksumOffset = 148;
inline constexpr size_t kChecksumSize = 8;
inline constexpr size_t kTypeflagOffset = 156;
inline constexpr size_t kMagicOffset = 257;
inline constexpr size_t kUnameOffset = 265;
inline constexpr size_t kGnameOffset = 297;

// How the members of an archive are stamped: permission bits, owner and
// group. Names may be empty (no name stored).
struct Stamp {
  unsigned file_mode;
  unsigned folder_mode;
  unsigned uid;
  unsigned gid;
  const char* user_name;
  const char* group_name;
};

// CreateTarFile's fixed contents: every member is a regular file of mode 0,
// uid 1750, gid 0, group "mkgroup", no user name.
inline constexpr Stamp kFixedStamp = {0, 0, 1750, 0, "", "mkgroup"};
// CreateTarArchive's: readable by whoever extracts it. A user other than
// root cannot give files away, so tar makes them the extractor's own; root
// keeps the owner stored, and root:root with 0644 still lets everyone read.
inline constexpr Stamp kReadableStamp = {0644, 0755, 0, 0, "root", "root"};

inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeDirectory = '5';
// A pax extended header: its content holds records for the member after it.
inline constexpr char kTypePaxHeader = 'x';
inline constexpr char kPaxHeaderDirectory[] = "PaxHeader/";
inline constexpr char kMagic[] = "ustar";  // written with its NUL; version NUL NUL
inline constexpr size_t kOwnerNameSize = 32;

// The largest length eleven octal digits hold: 8 GiB - 1.
inline constexpr uint64_t kMaxFileSize = (uint64_t{1} << 33) - 1;
// The largest time eleven octal digits hold.
inline constexpr int64_t kMaxTime = (int64_t{1} << 33) - 1;

// CreateTarFile refuses listed paths longer than this.
inline constexpr size_t kMaxPathLength = 259;
inline constexpr char kListSeparator = '*';

}  // namespace crateling::tar
