#include "station/packages/package_sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/env.h"
#include "platform/profile.h"
#include "station/common/clock.h"
#include "station/packages/package_zip.h"
#include "station/signing/manifest.h"
#include "worker/package_rules.h"
#include "worker/worker_state.h"

namespace station {
namespace {

using signing::kManifestName;
using signing::kSignatureName;

constexpr const char* kDescriptionName = "newconfig.ini";
constexpr const char* kUntrustedComment = "signature from hollowstave secret key";

struct ZipDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscarder>;

// The zip being signed: what the manifest lists, the description's bytes,
// and the entries of an earlier signature, to be replaced.
struct ZipContents {
  std::vector<signing::ManifestEntry> files;
  std::optional<std::string> description;
  std::vector<zip_uint64_t> old_signing;
};

std::string EntryProblem(const std::string& name, const std::string& problem) {
  return "entry '" + worker::PrintableText(name) + "' " + problem;
}

// What keeps the entry from being listed, or empty; `*directory` set.
std::string Inspect(zip_t* za, zip_uint64_t index, const zip_stat_t& st, const std::string& path,
                    bool* directory) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = (attributes >> 16) & S_IFMT;
    if (type == S_IFDIR) *directory = true;
    if (type != 0 && type != S_IFDIR && type != S_IFREG) return "is neither a file nor a folder";
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return "is encrypted";
  }
  if (!worker::IsSlotRelativePath(path)) return "leaves the package folder";
  if (!*directory && !signing::IsManifestName(path)) return "has a control character in its name";
  return std::string();
}

// Hashes the entry's bytes as they unpack; `*bytes` keeps them when given.
StatusOr<signing::ManifestEntry> HashEntry(zip_t* za, zip_uint64_t index, const zip_stat_t& st,
                                           const std::string& path, std::string* bytes) {
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
  if (!zf) return Status::Error(EntryProblem(path, std::string(": ") + zip_strerror(za)));
  signing::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  uint64_t size = 0;
  while (true) {
    const zip_int64_t n = zip_fread(zf.get(), buffer.data(), buffer.size());
    if (n < 0) return Status::Error(EntryProblem(path, std::string(": ") + zip_file_strerror(zf.get())));
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
    if (bytes != nullptr && size <= platform::kMaxProfileBytes) {
      bytes->append(buffer.data(), static_cast<size_t>(n));
    }
  }
  if (size != st.size) {
    return Status::Error(EntryProblem(path, "unpacks to " + std::to_string(size) +
                                                " bytes, not the " + std::to_string(st.size) +
                                                " its header claims"));
  }
  return signing::ManifestEntry{path, size, hash.Finish()};
}

StatusOr<ZipContents> ReadContents(zip_t* za) {
  ZipContents contents;
  std::unordered_set<std::string> paths;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return Status::Error("entry " + std::to_string(i) + ": " + zip_strerror(za));
    }
    bool directory = false;
    const std::string path = UnpackedPath(st.name, &directory);
    if (const std::string problem = Inspect(za, i, st, path, &directory); !problem.empty()) {
      return Status::Error(EntryProblem(st.name, problem));
    }
    if (directory) continue;
    if (path == kManifestName || path == kSignatureName) {
      contents.old_signing.push_back(i);
      continue;
    }
    if (!paths.insert(path).second) return Status::Error(EntryProblem(path, "appears twice"));
    std::string description;
    const bool is_description = path == kDescriptionName;
    StatusOr<signing::ManifestEntry> entry =
        HashEntry(za, i, st, path, is_description ? &description : nullptr);
    if (!entry.ok()) return entry.status();
    if (is_description) contents.description = std::move(description);
    contents.files.push_back(std::move(*entry));
  }
  if (!contents.description) {
    return Status::Error(std::string("no ") + kDescriptionName +
                         " at the top of the zip: it is not a firmware package");
  }
  return contents;
}

// The package's fields from its description, escaped: they become
// manifest lines, and a line break in one would end its line.
void DescribePackage(const std::string& description, signing::Manifest* manifest) {
  const platform::Profile profile = platform::Profile::Parse(description);
  const std::string packname = profile.Find("VERSION", "PACKNAME").value_or("");
  const size_t sep = platform::LastSeparator(packname);
  manifest->package = worker::PrintableText(sep == std::string::npos ? packname
                                                                     : packname.substr(sep + 1));
  manifest->version = worker::PrintableText(worker::CutPackVersion(packname));
  const int groups = platform::ParseDecimal(profile.Find("GROUPCOUNT", "count").value_or(""));
  for (int g = 0; g < std::min(groups, worker::kMaxGroups); ++g) {
    manifest->groups.push_back(worker::PrintableText(
        profile.Find("GROUP" + std::to_string(g), "ver").value_or("")));
  }
}

std::string UtcText(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Puts the two new files into the zip in place of the old pair.
Status AddSigningFiles(zip_t* za, const ZipContents& contents, const std::string& manifest,
                       const std::string& signature) {
  for (zip_uint64_t index : contents.old_signing) {
    if (zip_delete(za, index) != 0) return Status::Error(zip_strerror(za));
  }
  for (const auto& [name, bytes] : {std::pair{kManifestName, &manifest},
                                    std::pair{kSignatureName, &signature}}) {
    zip_source_t* source = zip_source_buffer(za, bytes->data(), bytes->size(), 0);
    if (source == nullptr || zip_file_add(za, name, source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source != nullptr) zip_source_free(source);
      return Status::Error(zip_strerror(za));
    }
  }
  return Status::Ok();
}

// The renamed zip and the folder entry that names it, on the disk.
Status SyncToDisk(const std::string& zip_path) {
  const size_t slash = zip_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : zip_path.substr(0, slash + 1);
  for (const std::string& path : {zip_path, folder}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) return Status::Error("cannot flush " + path + " to the disk");
  }
  return Status::Ok();
}

}  // namespace

StatusOr<std::string> PackageTrustedComment(const std::string& package, const std::string& version,
                                            const std::string& zip_name, int64_t now_ms,
                                            const std::string& comment) {
  for (unsigned char c : comment) {
    if (c < 0x20 || c == 0x7f) return Status::Error("the comment holds a control character");
  }
  std::string text = "package " + (package.empty() ? worker::PrintableText(zip_name) : package) +
                     ", version " + (version.empty() ? "(none)" : version) + ", signed " +
                     UtcText(now_ms);
  if (!comment.empty()) text += "; " + comment;
  if (text.size() > signing::kMaxCommentBytes) {
    return Status::Error("the comment is too long: the trusted comment may hold " +
                         std::to_string(signing::kMaxCommentBytes) + " bytes");
  }
  return text;
}

StatusOr<SignResult> SignPackageZip(const std::string& zip_path, const signing::SecretKey& key,
                                    const std::string& comment) {
  int code = 0;
  ZipPtr za(zip_open(zip_path.c_str(), ZIP_CHECKCONS, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    const std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Status::Error("cannot open " + zip_path + " as a zip: " + why);
  }
  StatusOr<ZipContents> contents = ReadContents(za.get());
  if (!contents.ok()) return contents.status().Prefixed(zip_path + ": ");

  signing::Manifest manifest;
  DescribePackage(*contents->description, &manifest);
  manifest.entries = contents->files;
  const size_t slash = zip_path.rfind('/');
  StatusOr<std::string> trusted = PackageTrustedComment(
      manifest.package, manifest.version,
      slash == std::string::npos ? zip_path : zip_path.substr(slash + 1), WallMs(), comment);
  if (!trusted.ok()) return trusted.status();
  const std::string manifest_text = signing::FormatManifest(manifest);
  const std::string signature = signing::FormatSignature(
      signing::SignMessage(key, manifest_text, *trusted, kUntrustedComment));

  if (Status added = AddSigningFiles(za.get(), *contents, manifest_text, signature); !added.ok()) {
    return added.Prefixed(zip_path + ": ");
  }
  // libzip writes the new zip to a temporary file beside the old one and
  // renames it over it: the old zip stays whole until then.
  if (zip_close(za.get()) != 0) {
    return Status::Error("cannot write " + zip_path + ": " + zip_strerror(za.get()));
  }
  za.release();  // zip_close freed it
  if (Status synced = SyncToDisk(zip_path); !synced.ok()) return synced;
  return SignResult{manifest.entries.size(), *trusted};
}

}  // namespace station
