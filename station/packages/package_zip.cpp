// Unpacking with libzip: every entry is judged first (JudgeEntries), then
// written one by one (WriteEntry), the bytes counted as they come.
#include "station/packages/package_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "worker/package_rules.h"

namespace station {
namespace {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// One entry as it will be written: its path below the package folder
// (slashes only, no trailing slash) and whether it is a folder.
struct Entry {
  zip_uint64_t index;
  std::string path;
  bool directory;
  uint64_t size;
};

std::string ZipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

std::string TooLarge(uint64_t max_bytes) {
  return "the package unpacks to more than the limit of " + std::to_string(max_bytes) + " bytes";
}

StatusOr<Zip> OpenZip(const std::string& zip_path) {
  int code = 0;
  Zip za(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (za) return za;
  // libzip's own text for this one ("File already exists") misleads.
  return Status::Error("cannot open " + zip_path + " as a zip: " +
                       (code == ZIP_ER_EXISTS ? "two entries have the same name" : ZipError(code)));
}

// The problem with the entry's kind as the zip's Unix attributes give it;
// a folder found there is marked in `entry`.
Status InspectKind(zip_t* za, Entry* entry) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, entry->index, 0, &opsys, &attributes) != 0 ||
      opsys != ZIP_OPSYS_UNIX) {
    return Status::Ok();  // no Unix type to judge by
  }
  const mode_t type = (attributes >> 16) & S_IFMT;
  if (type == S_IFLNK) return Status::Error("is a symbolic link");
  if (type == S_IFDIR) entry->directory = true;
  if (type != 0 && type != S_IFREG && type != S_IFDIR) {
    return Status::Error("is not a regular file");
  }
  return Status::Ok();
}

// The entry at `index` if it may be written: its name stays in the folder,
// it is a file or a folder, not encrypted, with a size.
StatusOr<Entry> InspectEntry(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
  Entry entry{index, st.name, false, 0};
  for (char& c : entry.path) {
    if (c == '\\') c = '/';  // zips made on Windows may use either
  }
  entry.directory = !entry.path.empty() && entry.path.back() == '/';
  if (entry.directory) entry.path.pop_back();
  if (!worker::IsSlotRelativePath(entry.path)) return Status::Error("leaves the package folder");
  if (Status kind = InspectKind(za, &entry); !kind) return kind;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return Status::Error("is encrypted");
  }
  if (!(st.valid & ZIP_STAT_SIZE)) return Status::Error("has no size");
  entry.size = entry.directory ? 0 : st.size;
  return entry;
}

// Every entry, judged before the first byte is written; the sizes their
// headers claim stay within `max_bytes`.
StatusOr<std::vector<Entry>> JudgeEntries(zip_t* za, uint64_t max_bytes) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > kMaxZipEntries) {
    return Status::Error("the zip holds " + std::to_string(count) + " entries, more than " +
                         std::to_string(kMaxZipEntries));
  }
  std::vector<Entry> entries;
  uint64_t claimed = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return Status::Error("entry " + std::to_string(i) + ": " + zip_strerror(za));
    }
    StatusOr<Entry> entry = InspectEntry(za, i, st);
    if (!entry.ok()) return entry.status().Prefixed("entry '" + std::string(st.name) + "' ");
    claimed += entry->size;
    if (claimed > max_bytes) return Status::Error(TooLarge(max_bytes));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Creates every folder of `relative` below `root` (the last part included
// when `last_too`).
Status MakeParents(FileSystem& fs, const std::string& root, const std::string& relative,
                   bool last_too) {
  for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
    if (slash == std::string::npos && !last_too) return Status::Ok();
    if (Status made = fs.MakeDirectory(root + "/" + relative.substr(0, slash)); !made) return made;
    if (slash == std::string::npos) return Status::Ok();
  }
}

// Copies the entry's bytes into `out`, counting what is actually produced
// (a header may lie) into `total`.
Status CopyBytes(ZipFile& in, const Entry& entry, NewFile& out, uint64_t* total,
                 uint64_t max_bytes) {
  std::vector<char> buffer(1 << 16);
  uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) return Status::Error(zip_file_strerror(in.get()));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    *total += static_cast<uint64_t>(n);
    if (written > entry.size) {
      return Status::Error("unpacks to more than its header claims (" + std::to_string(entry.size) +
                           " bytes)");
    }
    if (*total > max_bytes) return Status::Error(TooLarge(max_bytes));
    if (Status st = out.Append({buffer.data(), static_cast<size_t>(n)}); !st) return st;
  }
  if (written != entry.size) {
    return Status::Error("unpacks to " + std::to_string(written) + " bytes, not the " +
                         std::to_string(entry.size) + " its header claims");
  }
  return Status::Ok();
}

// Writes one entry below `dest`; only a file whose every byte reached the
// disk counts.
Status WriteEntry(FileSystem& fs, zip_t* za, const std::string& dest, const Entry& entry,
                  uint64_t* total, uint64_t max_bytes) {
  if (Status made = MakeParents(fs, dest, entry.path, entry.directory); !made) return made;
  if (entry.directory) return Status::Ok();
  const std::string path = dest + "/" + entry.path;
  // Two names that end up the same once backslashes are slashes.
  if (fs.KindOf(path, Links::kNoFollow) != PathKind::kMissing) {
    return Status::Error("appears twice");
  }
  StatusOr<std::unique_ptr<NewFile>> out = fs.CreateNewFile(path);
  if (!out.ok()) return out.status();
  ZipFile in(zip_fopen_index(za, entry.index, 0));
  if (!in) return Status::Error(zip_strerror(za));
  Status copied = CopyBytes(in, entry, **out, total, max_bytes);
  Status closed = (*out)->Close();
  return copied.ok() ? closed : copied;
}

}  // namespace

Status UnpackPackageZip(FileSystem& fs, const std::string& zip_path, const std::string& dest,
                        uint64_t max_bytes) {
  StatusOr<Zip> za = OpenZip(zip_path);
  if (!za.ok()) return za.status();
  const StatusOr<std::vector<Entry>> entries = JudgeEntries(za->get(), max_bytes);
  if (!entries.ok()) return entries.status();
  uint64_t total = 0;
  for (const Entry& entry : *entries) {
    Status written = WriteEntry(fs, za->get(), dest, entry, &total, max_bytes);
    if (!written) return written.Prefixed("entry '" + entry.path + "': ");
  }
  return Status::Ok();
}

}  // namespace station
