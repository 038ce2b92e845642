// Text that a terminal, a package or a request chose, where a person reads
// it: on a console, in a log, in a report. Every byte of it may be hostile;
// written through here, it can never start a line of its own, move the
// cursor or recolour the terminal.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with every control character written as "\xNN" (lower-case hex):
// the C0 controls (below 0x20, ESC among them), DEL (0x7f), and the C1
// controls U+0080 to U+009F in their UTF-8 form (C2 80 to C2 9F, both bytes
// written), which many terminals obey as ESC sequences. Every other byte
// stays as it is, so UTF-8 text reads as it was.
std::string EscapeControls(std::string_view text);

}  // namespace platform
