// `hollowstave params convert`: a terminal parameter file turned into an INI
// file by Ledgerkin, called through libLedgerkin.so's exported entry point.
#include <cstdio>
#include <string>

#include "paramconv/ledgerkin.h"
#include "paramconv/result.h"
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

// Ledgerkin's own texts; a code missing from them means a newer library.
const char* Meaning(int code) {
  const char* text = paramconv::ResultTextOf(code);
  return text != nullptr ? text : "a result this station does not know";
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
