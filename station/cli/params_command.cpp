// `hollowstave params convert`: a terminal parameter file turned into an INI
// file by Ledgerkin, called through libLedgerkin.so's exported entry point.
#include <cstdio>
#include <string>

#include "paramconv/ledgerkin.h"
#include "station/cli/command_help.h"
#include "station/cli/commands.h"
#include "station/common/library_loader.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave params convert PARAMFILE OUTDIR INI_NAME\n"
    "\n"
    "Converts the terminal parameter file PARAMFILE (base64 XML) into the INI\n"
    "file OUTDIR/INI_NAME with libLedgerkin.so, and prints what its result\n"
    "code means.\n"
    "\n"
    "exit codes: 0 converted, 1 the conversion failed (the code is printed),\n"
    "2 bad arguments\n";

struct CodeMeaning {
  int code;
  const char* meaning;
};

// What each result of Ledgerkin means to the person who called it.
constexpr CodeMeaning kMeanings[] = {
    {0, "success: the INI file holds the nine values"},
    {-1, "the parameter file path is null"},
    {-2, "the output directory is null"},
    {-3, "nothing exists at the parameter file path"},
    {-4, "no file can be created in the output directory (missing, not writable, full)"},
    {-5, "one of the nine values has no text"},
    {-6, "the INI name is null"},
    {-7, "the output directory joined with tmp.xml or the INI name is longer than 255 characters"},
    {-8, "the parameter file cannot be read as a file (a directory, a FIFO, no permission)"},
    {-9, "the parameter file is not valid base64 text"},
    {-10, "the decoded document is not well-formed XML"},
    {-11, "the document holds no element"},
    {-12, "the root element has no head child element"},
    {-13, "head has no children, or its first child is not an element"},
    {-14, "no body element follows head under the root"},
    {-15, "body has fewer than eight children, or one of its first eight is not an element"},
    {-16, "a value holds a line break, which one INI line cannot carry"},
    {-17, "the INI file cannot be written (directory missing, the name is a directory, disk full)"},
    {-18, "memory ran out"},
};

const char* Meaning(int code) {
  for (const CodeMeaning& m : kMeanings) {
    if (m.code == code) return m.meaning;
  }
  return "a result this station does not know";
}

int Fail(const Status& status) {
  std::fprintf(stderr, "hollowstave params: %s\n", status.message().c_str());
  return kExitFailure;
}

}  // namespace

int ParamsCommand(const Args& args) {
  if (PrintHelpIfAsked(args, kUsage)) return kExitOk;
  if (args.size() != 4 || args[0] != "convert") {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const auto library = SharedLibrary::Load("libLedgerkin.so");
  if (!library.ok()) return Fail(library.status());
  const auto convert = (*library)->Function<decltype(&Ledgerkin)>("Ledgerkin");
  if (!convert.ok()) return Fail(convert.status());
  const int code = (*convert)(args[1].c_str(), args[2].c_str(), args[3].c_str());
  if (code != 0) {
    std::fprintf(stderr, "hollowstave params: Ledgerkin returned %d: %s\n", code, Meaning(code));
    return kExitFailure;
  }
  std::printf("Ledgerkin returned 0: %s\n", Meaning(code));
  return kExitOk;
}

}  // namespace station
