/*
 * Writes a key pair as two new files and reads a secret key file back. Both halves go through
 * CreateFile, the secret one first, and a failure at the second undoes the first. Reading takes
 * the file into one buffer, overwrites it with zeros after the parse and puts the path before an
 * error.
 */
#include "station/signing/key_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/fd_io.h"

namespace station::signing {
namespace {

// Creates `path` (never an existing one) with `text`, flushed to the disk.
Status CreateFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL makes the check and the creation one step: a file that appears at the last moment fails
  // the open instead of being overwritten.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) {
    return Status::Error(path + ": " +
                         (errno == EEXIST ? std::string("exists already; a key is never replaced")
                                          : std::string(std::strerror(errno))));
  }
  const bool written = platform::WriteAll(fd.get(), text.data(), text.size()) &&
                       ::fsync(fd.get()) == 0 && fd.Close();
  if (!written) {
    // Taken before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return Status::Error(path + ": cannot write it: " + why);
  }
  return Status::Ok();
}

}  // namespace

KeyPairPaths KeyPairPathsOf(const std::string& name) { return {name + ".key", name + ".pub"}; }

Status WriteKeyPair(const std::string& name, const SecretKey& key,
                    const std::string_view* passphrase, KdfLimits limits) {
  const KeyPairPaths paths = KeyPairPathsOf(name);
  // Checked before the secret is formatted or written, so a leftover public file costs no work;
  // CreateFile still refuses one that appears later.
  if (::access(paths.public_key.c_str(), F_OK) == 0) {
    return Status::Error(paths.public_key + ": exists already; a key is never replaced");
  }
  StatusOr<std::string> secret = FormatSecretKeyFile(key, passphrase, limits);
  if (!secret.ok()) return secret.status();
  if (Status created = CreateFile(paths.secret, *secret, 0600); !created.ok()) return created;
  if (Status created = CreateFile(paths.public_key, FormatPublicKeyFile(key.Public()), 0644);
      !created.ok()) {
    ::unlink(paths.secret.c_str());
    return created;
  }
  return Status::Ok();
}

StatusOr<SecretKeyFile> ReadSecretKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(path + ": " + std::strerror(errno));
  // A secret key file is two short lines; more is not one.
  std::string text(4096, '\0');
  // A file shorter than the buffer sets failbit, the normal case here, so gcount and not the
  // stream's state gives the length.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  StatusOr<SecretKeyFile> file = SecretKeyFile::Parse(text);
  std::fill(text.begin(), text.end(), '\0');
  if (!file.ok()) return file.status().Prefixed(path + ": ");
  return file;
}

}  // namespace station::signing
