// The conversion's steps and their file handling on POSIX: reading the
// parameter file, the private file the document is loaded from, and the INI
// file staged beside its final name and moved into place whole.
#include "paramconv/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "paramconv/base64.h"
#include "paramconv/parameter_document.h"
#include "platform/fd_io.h"
#include "platform/profile.h"

namespace paramconv {
namespace {

// The station hands over paths that must fit its 256-byte buffers.
constexpr size_t kMaxPathLength = 255;
constexpr std::string_view kTempName = "tmp.xml";
// The INI file holds the terminal's keys in the clear.
constexpr unsigned kIniPermissions = 0600;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Removes a file on every way out of a scope unless released.
class UnlinkGuard {
 public:
  explicit UnlinkGuard(std::string path) : path_(std::move(path)) {}
  ~UnlinkGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  UnlinkGuard(const UnlinkGuard&) = delete;
  UnlinkGuard& operator=(const UnlinkGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The whole content of a regular file; nullopt when it cannot be opened or
// read, or is not a regular file (a directory, a FIFO).
std::optional<std::string> ReadRegularFile(const std::string& posix_path) {
  // Non-blocking, so that opening a FIFO cannot stall the call.
  const int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Proves that a private file can be made in the output directory and hold
// `bytes`. The file is created exclusively (never through a link, never an
// existing file) with owner-only access and loses its name at once, so no
// other process can read or swap the document and nothing is left behind.
bool WriteDocumentFile(const std::string& posix_prefix, const std::string& bytes) {
  std::string name = posix_prefix + std::string(kTempName) + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::unlink(name.c_str());
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    return false;
  }
  return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
         std::fflush(file.get()) == 0;
}

// The INI text of `values`, built the way the station's profile writer
// builds it key by key, so the bytes stay those of a file written through
// it.
std::string IniText(const ParameterValues& values) {
  std::string text;
  for (size_t i = 0; i < kIniLayout.size(); ++i) {
    text = platform::UpdateProfileText(text, kIniLayout[i].section,
                                       kIniLayout[i].key, values[i]);
  }
  return text;
}

// Writes the INI text once into a private file beside `ini_posix`, makes it
// durable and renames it over that name, so that readers (and a concurrent
// call with the same name) only ever see a complete file.
Result WriteIniFile(const std::string& ini_posix, const ParameterValues& values) {
  const std::string text = IniText(values);
  std::string staging = ini_posix + ".XXXXXX";
  const int fd = ::mkostemp(staging.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return kIniNotWritten;
  UnlinkGuard guard(staging);
  bool ok = ::fchmod(fd, kIniPermissions) == 0 && platform::WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;  // a late write error shows only here
  if (!ok || ::rename(staging.c_str(), ini_posix.c_str()) != 0) return kIniNotWritten;
  guard.Release();
  return kOk;
}

// An INI name is a plain file name in out_dir: a separator or a name of the
// directory itself or its parent would put the file somewhere else.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

Result Convert(platform::Env* env, const char* param_path, const char* out_dir,
               const char* ini_name) {
  if (param_path == nullptr) return kNullParamPath;
  if (out_dir == nullptr) return kNullOutDir;
  if (ini_name == nullptr) return kNullIniName;
  if (!IsPlainFileName(ini_name)) return kBadIniName;
  if (!env->PathExists(param_path)) return kParamFileMissing;

  std::optional<std::string> decoded;
  {
    const std::optional<std::string> text =
        ReadRegularFile(platform::MapPath(param_path));
    if (!text) return kParamFileUnreadable;
    decoded = DecodeBase64(*text);
    if (!decoded) return kInvalidBase64;
  }

  std::string prefix = out_dir;
  if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) {
    prefix.push_back('\\');
  }
  const std::string ini_path = prefix + ini_name;
  if (prefix.size() + kTempName.size() > kMaxPathLength ||
      ini_path.size() > kMaxPathLength) {
    return kPathTooLong;
  }

  if (!WriteDocumentFile(platform::MapPath(prefix), *decoded)) return kTempNotCreated;

  // The older file goes before anything is read from the document, so that
  // a failed conversion never leaves another terminal's values looking
  // current.
  const std::string ini_posix = platform::MapPath(ini_path);
  ::unlink(ini_posix.c_str());

  // The document is parsed from the bytes in hand; reading back what was
  // just written would only repeat the I/O.
  TiXmlDocument doc;
  if (!LoadDocument(doc, *decoded)) return kNotXml;
  decoded.reset();

  ParameterValues values;
  if (Result r = ReadParameters(doc, values); r != kOk) return r;
  return WriteIniFile(ini_posix, values);
}

}  // namespace paramconv
