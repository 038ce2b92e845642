/*
 * Prints startup messages, splitting the text at newlines so that each line carries its own
 * priority prefix when the output is the journal's stream.
 */
#include "station/common/start_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace station {

bool IsJournalStream(int fd, const char* journal_stream) {
  struct stat st {};
  unsigned long long device = 0, inode = 0;
  // The variable can outlive a redirection of `fd`, so its presence proves nothing until device
  // and inode both match.
  return journal_stream != nullptr && ::fstat(fd, &st) == 0 &&
         std::sscanf(journal_stream, "%llu:%llu", &device, &inode) == 2 && st.st_dev == device &&
         st.st_ino == inode;
}

void PrintStartLine(std::FILE* out, bool journal, LinePriority priority, const std::string& text) {
  const std::string prefix =
      journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
  size_t begin = 0;
  // Empty text prints nothing, and a final newline adds no blank line; "a\n\nb" prints three.
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::fprintf(out, "%s%.*s\n", prefix.c_str(), static_cast<int>(end - begin),
                 text.data() + begin);
    begin = end + 1;
  }
  std::fflush(out);
}

void PrintStartLine(LinePriority priority, const std::string& text) {
  PrintStartLine(stderr, IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")), priority,
                 text);
}

}  // namespace station
