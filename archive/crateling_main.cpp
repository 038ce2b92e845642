// crateling: runs one export of libCrateling.so from the command line, for
// scripts and for timing the library against the command-line tools.
#include <cstdio>
#include <cstring>

#include "archive/crateling.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: crateling gzip SOURCE TARGET\n"
                 "       crateling gunzip SOURCE TARGET\n"
                 "       crateling tar 'FILE*FILE*...' ARCHIVE\n");
    return 2;
  }
  int rc;
  if (std::strcmp(argv[1], "gzip") == 0) {
    rc = GzipFile(argv[2], argv[3]);
  } else if (std::strcmp(argv[1], "gunzip") == 0) {
    rc = UnGzipFile(argv[2], argv[3]);
  } else if (std::strcmp(argv[1], "tar") == 0) {
    rc = CreateTarFile(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "crateling: unknown command '%s'\n", argv[1]);
    return 2;
  }
  if (rc != 0) {
    std::fprintf(stderr, "crateling: %s failed with %d\n", argv[1], rc);
    return 1;
  }
  return 0;
}
