// Device text (a serial number, an answer of a terminal) where a person
// reads it: a terminal chooses every byte of it, and a line break or an
// escape sequence in it must not start a line or move a cursor.
#pragma once

#include <string>
#include <string_view>

namespace station {

// `text` with every control character written as \xNN (two lower-case hex
// digits), as platform::EscapeControls writes it; other bytes as they are.
std::string EscapedDeviceText(std::string_view text);

// The same in double quotes, with '"' and '\' written as \xNN too, so that
// the quoted text reads back unambiguously: "VICTIM,0,1,9".
std::string QuotedDeviceText(std::string_view text);

}  // namespace station
