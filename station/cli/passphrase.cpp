/*
 * Gets a passphrase from one of three sources and keeps it in an object that overwrites its bytes
 * when destroyed. GetPassphrase picks the source: a named file first, then the environment
 * variable, then the controlling terminal, and it refuses an empty answer from whichever was
 * picked. The terminal path switches echo off around each question and restores the saved settings
 * after it, and can ask twice to compare. File and terminal input share one length limit.
 */
#include "station/cli/passphrase.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/fd_io.h"

namespace station {
namespace {

// The longest passphrase taken; a longer line is not a passphrase.
constexpr size_t kMaxPassphraseBytes = 1024;

// Only the first line counts; anything after it is ignored. An empty file gives an empty phrase,
// which GetPassphrase turns into an error.
StatusOr<Passphrase> FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot read the passphrase file " + path);
  std::string line;
  std::getline(in, line);
  // A file with CRLF line ends would otherwise add an invisible character to the passphrase.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Passphrase phrase(std::move(line));
  // Measured on the Passphrase and not on the line, so that a refused text also goes through the
  // wiping destructor.
  if (phrase.text().size() > kMaxPassphraseBytes) {
    return Status::Error("the passphrase file's first line is too long for a passphrase");
  }
  return phrase;
}

// One line typed at `tty` after `prompt`, without echo.
StatusOr<Passphrase> AskOnce(int tty, const char* prompt) {
  termios saved{};
  // One call does two jobs: it fails when tty is not a terminal, and it saves the settings to put
  // back later.
  const bool is_terminal = ::tcgetattr(tty, &saved) == 0;
  if (!is_terminal) return Status::Error("no terminal to ask for the passphrase on");
  termios quiet = saved;
  // Only echo is cleared. The terminal's line editing stays as it was, so backspace normally still
  // works while typing.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  (void)platform::WriteAll(tty, prompt, ::strlen(prompt));
  std::string line;
  char c = 0;
  ssize_t n = 0;
  // A read interrupted by a signal is tried again; end of input or another error ends the line
  // with what was typed so far.
  while ((n = ::read(tty, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    if (c == '\n') break;
    // Keeps at most 1025 bytes, one over the limit, so the check below can tell a line that is too
    // long, while the rest is still read up to the newline without using more memory.
    if (line.size() <= kMaxPassphraseBytes) line += c;
  }
  ::tcsetattr(tty, TCSAFLUSH, &saved);
  (void)platform::WriteAll(tty, "\n", 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Passphrase phrase(std::move(line));
  if (phrase.text().size() > kMaxPassphraseBytes)
    return Status::Error("the passphrase is too long");
  return phrase;
}

StatusOr<Passphrase> FromTerminal(bool confirm) {
  // Opened by name and not taken from stdin, so the question also works when stdin or stdout is
  // redirected.
  platform::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  const Status none = Status::Error(
      std::string("no passphrase: no terminal to ask on; give --passphrase-file FILE or set ") +
      kPassphraseVariable);
  if (!tty.valid()) return none;
  StatusOr<Passphrase> first = AskOnce(tty.get(), "passphrase: ");
  if (!first.ok() || !confirm) return first.ok() ? std::move(first) : StatusOr<Passphrase>(none);
  StatusOr<Passphrase> second = AskOnce(tty.get(), "passphrase again: ");
  if (!second.ok()) return none;
  // Without this a typing slip would lock a new key with a passphrase nobody knows.
  if (second->text() != first->text()) return Status::Error("the two passphrases differ");
  return first;
}

}  // namespace

// explicit_bzero, unlike a plain memset before destruction, is not optimized away.
Passphrase::~Passphrase() { ::explicit_bzero(text_.data(), text_.size()); }

// Copies and then wipes the source. A plain string move could leave a short text behind in the
// source's internal buffer. The source keeps its length but holds zero bytes.
Passphrase::Passphrase(Passphrase&& other) noexcept : text_(other.text_) {
  ::explicit_bzero(other.text_.data(), other.text_.size());
}

// The first source present decides and there is no falling back: an unreadable file is an error
// even when the variable is set, and a variable set to nothing ends in the empty check below, not
// at the terminal. confirm matters for the terminal alone.
StatusOr<Passphrase> GetPassphrase(const std::string& file, bool confirm) {
  StatusOr<Passphrase> phrase =
      !file.empty() ? FromFile(file)
      : std::getenv(kPassphraseVariable) != nullptr
          ? StatusOr<Passphrase>(Passphrase(std::getenv(kPassphraseVariable)))
          : FromTerminal(confirm);
  if (phrase.ok() && phrase->text().empty()) {
    return Status::Error("the passphrase is empty (a key without one: --no-passphrase)");
  }
  return phrase;
}

}  // namespace station
