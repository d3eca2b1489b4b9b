// CommandLine: reads velmora's command line the way GNU tools do, and runs the command it names.
//
// Every command takes -h/--help (its options and exit statuses, on standard output) and
// --version, long options as "--opt value" or "--opt=value", and "--" to end its options, so
// that an operand may start with "-". Help and version are never taken as an operand or sent on:
// `velmora cancel --help` prints help, `velmora cancel -- --help` cancels the run "--help". For
// `run`, options come before the executable; from the executable on, everything goes to the
// tool. A bad command line is reported on standard error with the command's usage and gives
// ExitCode::badArguments.
#pragma once

#include <string_view>

namespace velmora {

// Reads `argv` and runs the command; gives velmora's exit status.
int runCommandLine(int argc, char** argv);

// The usage line of `command` ("run", ...; empty for velmora itself).
std::string_view usageOf(std::string_view command);

}  // namespace velmora
