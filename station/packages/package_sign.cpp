// Signing a zip in place with libzip, which writes the zip itself (to a
// temporary file beside it, renamed over it): a publisher's file, not a
// station directory's, so outside the station's FileSystem seam.
#include "station/packages/package_sign.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/env.h"
#include "platform/profile.h"
#include "station/common/clock.h"
#include "station/packages/package_zip.h"
#include "station/signing/manifest.h"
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

// Hashes the entry's bytes as they unpack; `*bytes` keeps them (up to the
// profile reader's bound) when given.
StatusOr<signing::ManifestEntry> HashEntry(zip_t* za, const PackageZipEntry& entry,
                                           std::string* bytes) {
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, entry.index, 0));
  if (!zf)
    return Status::Error(
        EntryProblem(entry.path, std::string("cannot be read: ") + zip_strerror(za)));
  signing::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  uint64_t size = 0;
  while (true) {
    const zip_int64_t n = zip_fread(zf.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return Status::Error(
          EntryProblem(entry.path, std::string("cannot be read: ") + zip_file_strerror(zf.get())));
    }
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
    if (bytes != nullptr && size <= platform::kMaxProfileBytes) {
      bytes->append(buffer.data(), static_cast<size_t>(n));
    }
  }
  if (size != entry.size) {
    return Status::Error(
        EntryProblem(entry.path, "unpacks to " + std::to_string(size) + " bytes, not the " +
                                     std::to_string(entry.size) + " its header claims"));
  }
  return signing::ManifestEntry{entry.path, size, hash.Finish()};
}

// Every file of the zip, judged as `package add` judges them, hashed.
StatusOr<ZipContents> ReadContents(zip_t* za) {
  const StatusOr<std::vector<PackageZipEntry>> entries =
      JudgeZipEntries(za, std::numeric_limits<uint64_t>::max());
  if (!entries.ok()) return entries.status();
  ZipContents contents;
  std::unordered_set<std::string> paths;
  for (const PackageZipEntry& entry : *entries) {
    if (entry.directory) continue;
    if (entry.path == kManifestName || entry.path == kSignatureName) {
      contents.old_signing.push_back(entry.index);
      continue;
    }
    if (!signing::IsManifestName(entry.path)) {
      return Status::Error(EntryProblem(entry.path, "has a control character in its name"));
    }
    // Two names that unpack to one file once backslashes are slashes.
    if (!paths.insert(entry.path).second) {
      return Status::Error(EntryProblem(entry.path, "appears twice"));
    }
    std::string description;
    const bool is_description = entry.path == kDescriptionName;
    StatusOr<signing::ManifestEntry> hashed =
        HashEntry(za, entry, is_description ? &description : nullptr);
    if (!hashed.ok()) return hashed.status();
    if (is_description) contents.description = std::move(description);
    contents.files.push_back(std::move(*hashed));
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
  manifest->package =
      worker::PrintableText(sep == std::string::npos ? packname : packname.substr(sep + 1));
  manifest->version = worker::PrintableText(worker::CutPackVersion(packname));
  const int groups = platform::ParseDecimal(profile.Find("GROUPCOUNT", "count").value_or(""));
  for (int g = 0; g < std::min(groups, worker::kMaxGroups); ++g) {
    manifest->groups.push_back(
        worker::PrintableText(profile.Find("GROUP" + std::to_string(g), "ver").value_or("")));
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
  for (const auto& [name, bytes] :
       {std::pair{kManifestName, &manifest}, std::pair{kSignatureName, &signature}}) {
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
