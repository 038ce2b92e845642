// cli/: the subcommands of `hollowstave`, the station program, one file
// each: its options, its --help and the wiring of the rooms below, where
// the work is done. Each takes the arguments after its own name and returns
// the program's exit code (see kExit* below). Here the real seams are
// picked (FileSystem::Default()). It may include every room; none includes
// it.
#pragma once

#include <string>
#include <vector>

#include "station/common/exit_codes.h"

namespace station {

using Args = std::vector<std::string>;


int InitCommand(const Args& args);     // init DIR --caption TEXT [--force]
int PackageCommand(const Args& args);  // package add|list|remove ...
int RunCommand(const Args& args);      // run DIR [--ports N] [--json]
int ParamsCommand(const Args& args);   // params convert PARAMFILE OUTDIR INI_NAME
int LogsCommand(const Args& args);     // logs pack DIR --day YYYYMMDD OUT.tar.gz
int RecordsCommand(const Args& args);  // records DIR [--since T] [--format ...]
int YieldCommand(const Args& args);    // yield DIR [--by hour|package|port]
int DoctorCommand(const Args& args);   // doctor [DIR] [--user NAME] [--root PATH]
int KeyCommand(const Args& args);      // key new NAME [--no-passphrase]
int PortsCommand(const Args& args);    // ports DIR [forget ID]
int StatusCommand(const Args& args);   // status [DIR]
int LineCommand(const Args& args);     // line publish|retire|status --db URI ...
int LabelCommand(const Args& args);    // label DIR PORT TEXT
// package sign ZIP --key SECRET [--comment TEXT]: the arguments from "sign"
// on; kExitUsage, printing nothing, for bad arguments.
int PackageSignCommand(const Args& args);

}  // namespace station
