// CreateTarFile: a check pass over the list, then headers and contents
// through one large block into a pending archive.
#include "archive/tar_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// The checks made before anything is created. kOk or a failure code.
int CheckEntry(std::string_view path) {
  if (path.empty()) return kTarMissingEntry;
  if (path.size() > tar::kMaxPathLength) return kTarPathTooLong;
  uint64_t size = 0;
  bool regular = false;
  if (!Exists(platform::MapPath(path), &size, &regular)) return kTarMissingEntry;
  // A directory or a device has no content to store; a FIFO may never end.
  if (!regular) return kTarWriteFailed;
  if (size > tar::kMaxFileSize) return kTarFileTooLarge;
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
bool AppendPaxHeader(BufferedWriter& writer, std::string_view name, int64_t mtime) {
  std::string records = PaxRecord("path", name);
  // Readers take pax values for UTF-8 unless told they are raw bytes.
  if (!IsUtf8(name)) records = PaxRecord("hdrcharset", "BINARY") + records;
  const std::string header_name = std::string(tar::kPaxHeaderDirectory) + std::string(name);
  const auto header = BuildHeader(FallbackName(header_name), records.size(), mtime,
                                  tar::kTypePaxHeader);
  return writer.Append(header.data(), header.size()) &&
         writer.Append(records.data(), records.size()) &&
         AppendZeroFill(writer, records.size());
}

// Appends one member: header, content, zero fill to the block boundary.
int WriteMember(BufferedWriter& writer, std::string_view path) {
  uint64_t size = 0;
  int64_t mtime = 0;
  UniqueFd in = OpenForReading(platform::MapPath(path), &size, &mtime);
  if (!in.valid()) return kTarWriteFailed;
  if (size > tar::kMaxFileSize) return kTarFileTooLarge;

  const std::string_view name = EntryName(path);
  if (name.size() > tar::kNameSize && !AppendPaxHeader(writer, name, mtime)) {
    return kTarWriteFailed;
  }
  const auto header = BuildHeader(FallbackName(name), size, mtime);
  if (!writer.Append(header.data(), header.size())) return kTarWriteFailed;
  for (uint64_t left = size; left > 0;) {
    size_t room_size = 0;
    uint8_t* room = writer.Room(&room_size);
    if (room == nullptr) return kTarWriteFailed;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, room_size));
    long long n = ReadFull(in.get(), room, want);
    // A file that shrank since its length was taken cannot fill the length
    // its header announces; zeros in its place would be a silent corruption.
    if (n != static_cast<long long>(want)) return kTarWriteFailed;
    writer.Commit(want);
    left -= want;
  }
  if (!AppendZeroFill(writer, size)) return kTarWriteFailed;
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
                                                 char typeflag) {
  std::array<uint8_t, tar::kBlockSize> block{};
  uint8_t* h = block.data();
  // A name of exactly 100 bytes fills its field with no NUL.
  std::memcpy(h + tar::kNameOffset, name.data(),
              std::min(name.size(), tar::kNameSize));
  std::memcpy(h + tar::kModeOffset, tar::kMode, sizeof tar::kMode);
  PutOctal(h + tar::kUidOffset, 7, tar::kUid);
  std::memcpy(h + tar::kGidOffset, tar::kGid, sizeof tar::kGid);
  PutOctal(h + tar::kSizeOffset, 11, size);
  // Times outside what eleven octal digits hold would overrun the field.
  PutOctal(h + tar::kMtimeOffset, 11,
           static_cast<unsigned long long>(std::clamp<int64_t>(mtime, 0, tar::kMaxTime)));
  h[tar::kTypeflagOffset] = static_cast<uint8_t>(typeflag);
  std::memcpy(h + tar::kMagicOffset, tar::kMagic, sizeof tar::kMagic);
  std::memcpy(h + tar::kGnameOffset, tar::kGroupName,
              sizeof tar::kGroupName - 1);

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
  const std::vector<std::string_view> entries = SplitFileList(file_list);
  for (std::string_view path : entries) {
    if (int rc = CheckEntry(path); rc != kOk) return rc;
  }

  PendingFile out;
  if (!out.Create(platform::MapPath(tar_path))) return kTarWriteFailed;
  Block block(memory, kTarCopyBlockSize);
  if (block.data() == nullptr) return kTarWriteFailed;
  BufferedWriter writer(out.fd(), block.data(), kTarCopyBlockSize);
  for (std::string_view path : entries) {
    if (int rc = WriteMember(writer, path); rc != kOk) return rc;
  }
  static constexpr uint8_t kEnd[tar::kBlockSize * tar::kEndBlocks] = {};
  if (!writer.Append(kEnd, sizeof kEnd) || !writer.Flush() || !out.Commit()) {
    return kTarWriteFailed;
  }
  return kOk;
}

}  // namespace crateling
