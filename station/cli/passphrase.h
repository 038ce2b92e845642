// A secret key's passphrase, from where a person or a script gives it and
// never from the command line, which every user of the machine sees (ps):
// the first line of a file (--passphrase-file), the environment variable
// HOLLOWSTAVE_KEY_PASSPHRASE, or else the terminal, asked without echo.
#pragma once

#include <string>

#include "station/common/status.h"

namespace station {

inline constexpr const char* kPassphraseVariable = "HOLLOWSTAVE_KEY_PASSPHRASE";

// A passphrase in memory, wiped when it goes.
class Passphrase {
 public:
  explicit Passphrase(std::string text) : text_(std::move(text)) {}
  ~Passphrase();
  Passphrase(Passphrase&& other) noexcept;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  Passphrase& operator=(Passphrase&&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The passphrase from `file` when it is not empty, else from the
// environment, else from the terminal (asked twice when `confirm`, for a
// new key). Fails when none of them gives one, the two answers differ, or
// it is empty.
StatusOr<Passphrase> GetPassphrase(const std::string& file, bool confirm);

}  // namespace station
