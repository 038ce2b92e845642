// Base64 decoding of parameter files: the standard alphabet with "="
// padding, where line breaks (CR LF or a lone LF) may stand anywhere and
// every other stray byte makes the text invalid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paramconv {

// The bytes `text` stands for, or nullopt when the text is invalid: a byte
// outside the alphabet other than CR LF or a lone LF (a lone CR, a blank, a
// tab, a byte above 127), more than two "=" in all, or an alphabet
// character after an "=". Bits left over at the end (fewer than eight) are
// dropped, so a short final group yields what it can; padding is not
// required. The result is never longer than the text.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace paramconv
