// The tar writers: a check pass over the sources, then headers and contents
// through one large block into a pending archive.
#include "archive/tar_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "archive/result_codes.h"
#include "platform/env.h"

namespace crateling {
namespace {

// Writes `value` as `digits` octal digits followed by a NUL.
void PutOctal(uint8_t* field, int digits, unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llo", digits, value);
  std::memcpy(field, text, static_cast<size_t>(digits) + 1);
}

// One file to store: its POSIX path and its name in the archive.
struct Source {
  std::string path;
  std::string name;
};

// The checks on a source made before anything is created. kOk or a failure
// code.
int CheckSource(const std::string& path) {
  uint64_t size = 0;
  bool regular = false;
  if (!Exists(path, &size, &regular)) return kTarMissingEntry;
  // A directory or a device has no content to store; a FIFO may never end.
  if (!regular) return kTarWriteFailed;
  if (size > tar::kMaxFileSize) return kTarFileTooLarge;
  return kOk;
}

// CreateTarFile's checks on one listed path.
int CheckListedPath(std::string_view path) {
  if (path.empty()) return kTarMissingEntry;
  if (path.size() > tar::kMaxPathLength) return kTarPathTooLong;
  return CheckSource(platform::MapPath(path));
}

// kTarBadName when a name is given twice, or names a file where another
// name needs a folder ("runs" beside "runs/a"): extracting would lose one.
int CheckNamesDistinct(const std::vector<Source>& sources) {
  std::set<std::string_view> files, folders;
  for (const Source& s : sources) {
    if (!files.insert(s.name).second) return kTarBadName;
    for (std::string_view folder : FoldersOf(s.name)) folders.insert(folder);
  }
  for (std::string_view file : files) {
    if (folders.count(file) != 0) return kTarBadName;
  }
  return kOk;
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                                    : lead >= 0xE0 && lead < 0xF0 ? 3
                                    : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Zeros from the end of `size` bytes of content to the block boundary.
bool AppendZeroFill(BufferedWriter& writer, uint64_t size) {
  static constexpr uint8_t kZeros[tar::kBlockSize] = {};
  const size_t tail = static_cast<size_t>(size % tar::kBlockSize);
  return tail == 0 || writer.Append(kZeros, tar::kBlockSize - tail);
}

// A name too long for the header goes whole into a pax extended header
// (POSIX.1-2001) in front of the member.
bool AppendPaxHeader(BufferedWriter& writer, std::string_view name, int64_t mtime,
                     const tar::Stamp& stamp) {
  std::string records = PaxRecord("path", name);
  // Readers take pax values for UTF-8 unless told they are raw bytes.
  if (!IsUtf8(name)) records = PaxRecord("hdrcharset", "BINARY") + records;
  const std::string header_name = std::string(tar::kPaxHeaderDirectory) + std::string(name);
  const auto header = BuildHeader(FallbackName(header_name), records.size(), mtime,
                                  tar::kTypePaxHeader, stamp);
  return writer.Append(header.data(), header.size()) &&
         writer.Append(records.data(), records.size()) &&
         AppendZeroFill(writer, records.size());
}

// The header of one entry, after its pax header when the name needs one.
bool AppendHeader(BufferedWriter& writer, std::string_view name, uint64_t size, int64_t mtime,
                  char typeflag, const tar::Stamp& stamp) {
  if (name.size() > tar::kNameSize && !AppendPaxHeader(writer, name, mtime, stamp)) {
    return false;
  }
  const auto header = BuildHeader(FallbackName(name), size, mtime, typeflag, stamp);
  return writer.Append(header.data(), header.size());
}

// An entry for each folder of `name` not written yet, dated like the file
// that brings it.
bool AppendFolders(BufferedWriter& writer, std::string_view name, int64_t mtime,
                   const tar::Stamp& stamp, std::set<std::string>& written) {
  for (std::string_view folder : FoldersOf(name)) {
    if (!written.insert(std::string(folder)).second) continue;
    if (!AppendHeader(writer, std::string(folder) + "/", 0, mtime, tar::kTypeDirectory, stamp)) {
      return false;
    }
  }
  return true;
}

// Copies `size` bytes of `in` into the archive, then the zero fill.
bool AppendContent(BufferedWriter& writer, int in, uint64_t size) {
  for (uint64_t left = size; left > 0;) {
    size_t room_size = 0;
    uint8_t* room = writer.Room(&room_size);
    if (room == nullptr) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, room_size));
    long long n = ReadFull(in, room, want);
    // A file that shrank since its length was taken cannot fill the length
    // its header announces; zeros in its place would be a silent corruption.
    if (n != static_cast<long long>(want)) return false;
    writer.Commit(want);
    left -= want;
  }
  return AppendZeroFill(writer, size);
}

// Appends one member: its folders, header, content, zero fill to the block
// boundary.
int WriteMember(BufferedWriter& writer, const Source& source, const tar::Stamp& stamp,
                std::set<std::string>& folders) {
  uint64_t size = 0;
  int64_t mtime = 0;
  UniqueFd in = OpenForReading(source.path, &size, &mtime);
  if (!in.valid()) return kTarWriteFailed;
  if (size > tar::kMaxFileSize) return kTarFileTooLarge;
  if (!AppendFolders(writer, source.name, mtime, stamp, folders) ||
      !AppendHeader(writer, source.name, size, mtime, tar::kTypeRegular, stamp) ||
      !AppendContent(writer, in.get(), size)) {
    return kTarWriteFailed;
  }
  return kOk;
}

// Writes the checked sources into a pending archive that replaces
// `tar_path` once complete.
int WriteArchive(const std::vector<Source>& sources, const std::string& tar_path,
                 const tar::Stamp& stamp, Memory& memory) {
  PendingFile out;
  if (!out.Create(tar_path)) return kTarWriteFailed;
  Block block(memory, kTarCopyBlockSize);
  if (block.data() == nullptr) return kTarWriteFailed;
  BufferedWriter writer(out.fd(), block.data(), kTarCopyBlockSize);
  std::set<std::string> folders;
  for (const Source& source : sources) {
    if (int rc = WriteMember(writer, source, stamp, folders); rc != kOk) return rc;
  }
  static constexpr uint8_t kEnd[tar::kBlockSize * tar::kEndBlocks] = {};
  if (!writer.Append(kEnd, sizeof kEnd) || !writer.Flush() || !out.Commit()) {
    return kTarWriteFailed;
  }
  return kOk;
}

}  // namespace

std::vector<std::string_view> SplitFileList(std::string_view file_list) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  for (;;) {
    size_t end = file_list.find(tar::kListSeparator, start);
    if (end == std::string_view::npos) {
      if (start < file_list.size()) entries.push_back(file_list.substr(start));
      return entries;
    }
    entries.push_back(file_list.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view EntryName(std::string_view path) {
  size_t separator = platform::LastSeparator(path);
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

bool IsMemberName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> FoldersOf(std::string_view name) {
  std::vector<std::string_view> folders;
  for (size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    folders.push_back(name.substr(0, slash));
  }
  return folders;
}

std::string_view FallbackName(std::string_view name) {
  if (name.size() <= tar::kNameSize) return name;
  size_t cut = tar::kNameSize;
  // Back over the continuation bytes to the lead byte of the character the
  // cut falls into; cut before it when that character does not fit whole.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (static_cast<uint8_t>(name[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  const auto byte = static_cast<uint8_t>(name[lead]);
  const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (lead < cut && byte >= 0xC0 && lead + length > cut) cut = lead;
  return name.substr(0, cut);
}

std::string PaxRecord(std::string_view keyword, std::string_view value) {
  const std::string body =
      " " + std::string(keyword) + "=" + std::string(value) + "\n";
  // The length counts its own digits, which may add a digit.
  size_t length = body.size() + std::to_string(body.size()).size();
  length = body.size() + std::to_string(length).size();
  return std::to_string(length) + body;
}

std::array<uint8_t, tar::kBlockSize> BuildHeader(std::string_view name,
                                                 uint64_t size, int64_t mtime,
                                                 char typeflag, const tar::Stamp& stamp) {
  std::array<uint8_t, tar::kBlockSize> block{};
  uint8_t* h = block.data();
  // A name of exactly 100 bytes fills its field with no NUL.
  std::memcpy(h + tar::kNameOffset, name.data(),
              std::min(name.size(), tar::kNameSize));
  PutOctal(h + tar::kModeOffset, 7,
           typeflag == tar::kTypeDirectory ? stamp.folder_mode : stamp.file_mode);
  PutOctal(h + tar::kUidOffset, 7, stamp.uid);
  PutOctal(h + tar::kGidOffset, 7, stamp.gid);
  PutOctal(h + tar::kSizeOffset, 11, size);
  // Times outside what eleven octal digits hold would overrun the field.
  PutOctal(h + tar::kMtimeOffset, 11,
           static_cast<unsigned long long>(std::clamp<int64_t>(mtime, 0, tar::kMaxTime)));
  h[tar::kTypeflagOffset] = static_cast<uint8_t>(typeflag);
  std::memcpy(h + tar::kMagicOffset, tar::kMagic, sizeof tar::kMagic);
  // Names of up to 32 bytes fill their fields with no NUL.
  std::memcpy(h + tar::kUnameOffset, stamp.user_name,
              std::min(std::strlen(stamp.user_name), tar::kOwnerNameSize));
  std::memcpy(h + tar::kGnameOffset, stamp.group_name,
              std::min(std::strlen(stamp.group_name), tar::kOwnerNameSize));

  // The checksum counts its own field as eight blanks.
  unsigned sum = ' ' * tar::kChecksumSize;
  for (uint8_t byte : block) sum += byte;
  PutOctal(h + tar::kChecksumOffset, 6, sum);  // then NUL, NUL
  return block;
}

int CreateTarFile(const char* file_list, const char* tar_path,
                  Memory& memory) {
  if (file_list == nullptr) return kTarNoList;
  if (tar_path == nullptr) return kTarNoPath;
  std::vector<Source> sources;
  for (std::string_view path : SplitFileList(file_list)) {
    if (int rc = CheckListedPath(path); rc != kOk) return rc;
    sources.push_back({platform::MapPath(path), std::string(EntryName(path))});
  }
  return WriteArchive(sources, platform::MapPath(tar_path), tar::kFixedStamp, memory);
}

int CreateTarArchive(const CratelingMember* members, size_t count, const char* tar_path,
                     Memory& memory) {
  if (members == nullptr && count > 0) return kTarNoList;
  if (tar_path == nullptr) return kTarNoPath;
  std::vector<Source> sources;
  sources.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const CratelingMember& m = members[i];
    if (m.name == nullptr || !IsMemberName(m.name)) return kTarBadName;
    if (m.path == nullptr || *m.path == '\0') return kTarMissingEntry;
    if (int rc = CheckSource(m.path); rc != kOk) return rc;
    sources.push_back({m.path, m.name});
  }
  if (int rc = CheckNamesDistinct(sources); rc != kOk) return rc;
  return WriteArchive(sources, tar_path, tar::kReadableStamp, memory);
}

}  // namespace crateling
