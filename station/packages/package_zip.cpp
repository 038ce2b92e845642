// Unpacking with libzip: every entry is judged first (JudgeEntries), then
// written one by one (WriteEntry), the bytes counted as they come.
#include "station/packages/package_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <set>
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

using Entry = PackageZipEntry;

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

// The whole of a small entry, for an observer that reads it before
// anything is unpacked.
StatusOr<std::string> ReadSmallEntry(zip_t* za, const Entry& entry, size_t max_bytes) {
  if (entry.size > max_bytes) {
    return Status::Error("entry '" + entry.path + "' is larger than " + std::to_string(max_bytes) +
                         " bytes");
  }
  ZipFile in(zip_fopen_index(za, entry.index, 0));
  if (!in) return Status::Error("entry '" + entry.path + "': " + zip_strerror(za));
  // One byte more than claimed, so that a header that lies shows.
  std::string bytes(static_cast<size_t>(entry.size) + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const zip_int64_t n = zip_fread(in.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) return Status::Error("entry '" + entry.path + "': " + zip_file_strerror(in.get()));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != entry.size) {
    return Status::Error("entry '" + entry.path + "' unpacks to other than the " +
                         std::to_string(entry.size) + " bytes its header claims");
  }
  bytes.resize(have);
  return bytes;
}

// Shows the observer every file and lets it read the small ones.
Status PlanWith(UnpackObserver& observer, zip_t* za, const std::vector<Entry>& entries) {
  std::vector<UnpackObserver::File> files;
  for (const Entry& entry : entries) {
    if (!entry.directory) files.push_back({entry.path, entry.size});
  }
  auto read = [&](const std::string& path, size_t max_bytes) -> StatusOr<std::string> {
    for (const Entry& entry : entries) {
      if (entry.path == path && !entry.directory) return ReadSmallEntry(za, entry, max_bytes);
    }
    return Status::Error("the zip holds no file '" + path + "'");
  };
  return observer.Plan(files, read);
}

// Creates every folder of `relative` below `root` (the last part included
// when `last_too`) that is not in `made` yet, and adds it there: a package
// of many files in few folders asks the disk for each folder once.
Status MakeParents(FileSystem& fs, const std::string& root, const std::string& relative,
                   bool last_too, std::set<std::string>* made) {
  for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
    if (slash == std::string::npos && !last_too) return Status::Ok();
    std::string folder = relative.substr(0, slash);
    if (!made->contains(folder)) {
      if (Status st = fs.MakeDirectory(root + "/" + folder); !st) return st;
      made->insert(std::move(folder));
    }
    if (slash == std::string::npos) return Status::Ok();
  }
}

// Copies the entry's bytes into `out`, counting what is actually produced
// (a header may lie) into `total`.
Status CopyBytes(ZipFile& in, const Entry& entry, NewFile& out, uint64_t* total, uint64_t max_bytes,
                 UnpackObserver* observer) {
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
    if (observer != nullptr) observer->Data(buffer.data(), static_cast<size_t>(n));
  }
  if (written != entry.size) {
    return Status::Error("unpacks to " + std::to_string(written) + " bytes, not the " +
                         std::to_string(entry.size) + " its header claims");
  }
  return Status::Ok();
}

// Writes one entry below `dest`; only a file whose every byte was written
// and closed counts.
Status WriteEntry(FileSystem& fs, zip_t* za, const std::string& dest, const Entry& entry,
                  uint64_t* total, uint64_t max_bytes, UnpackObserver* observer,
                  std::set<std::string>* folders) {
  if (Status made = MakeParents(fs, dest, entry.path, entry.directory, folders); !made) {
    return made;
  }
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
  if (observer != nullptr) observer->Begin(entry.path);
  Status copied = CopyBytes(in, entry, **out, total, max_bytes, observer);
  if (copied.ok() && observer != nullptr) copied = observer->End();
  Status closed = (*out)->Close();
  return copied.ok() ? closed : copied;
}

}  // namespace

StatusOr<std::vector<PackageZipEntry>> JudgeZipEntries(zip_t* za, uint64_t max_bytes) {
  return JudgeEntries(za, max_bytes);
}

Status UnpackPackageZip(FileSystem& fs, const std::string& zip_path, const std::string& dest,
                        uint64_t max_bytes, UnpackObserver* observer,
                        const std::function<void(int64_t written)>& after_entry) {
  StatusOr<Zip> za = OpenZip(zip_path);
  if (!za.ok()) return za.status();
  const StatusOr<std::vector<Entry>> entries = JudgeEntries(za->get(), max_bytes);
  if (!entries.ok()) return entries.status();
  if (observer != nullptr) {
    if (Status planned = PlanWith(*observer, za->get(), *entries); !planned) return planned;
  }
  uint64_t total = 0;
  int64_t written = 0;
  std::set<std::string> folders;
  for (const Entry& entry : *entries) {
    Status status = WriteEntry(fs, za->get(), dest, entry, &total, max_bytes, observer, &folders);
    if (!status) return status.Prefixed("entry '" + entry.path + "': ");
    if (after_entry) after_entry(++written);
  }
  return Status::Ok();
}

}  // namespace station
