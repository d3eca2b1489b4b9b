// velmora: the application side of Velmora as a command line. Every command works through
// Outside, as the application does: in this process, or through the helper when
// APP_SANDBOX_CONTAINER_ID is set.
#include <iostream>
#include <string_view>

#include "Commands.h"
#include "ExitCodes.h"
#include "GrantHomeCommand.h"

namespace velmora {

namespace {

constexpr std::string_view kHelp = R"(usage: velmora COMMAND [ARGUMENTS]

Asks for tool runs and file facts the way the Velmora application does: in this process, or
through the helper when APP_SANDBOX_CONTAINER_ID is set (then HOME is the container's folder).

Commands:
  status                       whether requests can be served; the home, the socket, the helper
                               (never started by asking), and the tools on PATH
  run [OPTIONS] [--] EXECUTABLE [ARG...]
                               runs an allowed tool (claude, codex, yt-dlp); what it writes goes
                               to standard output and standard error byte for byte, as it
                               comes. Ctrl-C stops it. A bare name is looked up on PATH.
      --id ID                  the run's id (default: a new one, shown on standard error)
      --timeout SECONDS        the run's time limit (default 86400)
      --cwd DIR                the tool's working folder
      --env NAME=VALUE         a variable for the tool, may be repeated; without --tool-env the
                               tool gets only the variables given
      --tool-env               start from this environment as a tool is to get it
      --input FILE|-           the tool's standard input (default: none)
      --discard-errors         throw away what the tool writes to standard error
      --json                   one JSON object per line: each piece of output as it comes,
                               {"event":"output","stream":"stdout","text":"..."} ("stderr" for
                               standard error), then {"event":"end","status":0}
  cancel ID                    asks the run ID to stop
  read [--tail] [--limit BYTES] PATH
                               the file's bytes to standard output: the first BYTES, or with
                               --tail the last (default: as much as one reply carries, 48 MiB)
  ls [--json] PATH             the entries of a folder: size, time, name ("/" after a folder, "*"
                               after an executable)
  stat [--json] PATH           the facts of one item, a final symbolic link not followed
  grant-home [--message TEXT] [--prompt TEXT]
                               asks, through the desktop's folder chooser, for access to the
                               home folder (velmora grant-home --help tells its exit codes)
  send [--timeout SECONDS] JSON
                               sends one raw request document to the helper, prints the reply

  ls --json prints one JSON array, stat --json one object, each item as
    {"name":"notes.txt","isDirectory":false,"isExecutable":false,"size":120,"modified":1714567890.5}
  with "modified" in seconds since 1970-01-01 UTC (left out when unknown).

Exit status:
  0    done
  1    send: no reply came
  2    bad arguments
  3    refused or failed: not allowed, missing or unreadable
  4    no helper: it is not installed or does not answer (only when sandboxed)
  run exits with the tool's status (0-255, or the number of the signal that ended it); its own
  outcomes are:
  124  the run ended without a status an exit code can carry (none, or outside 0-255)
  125  bad arguments
  126  refused: not an allowed tool, or it could not be started
  127  no helper
)";

struct Command {
  std::string_view name;
  int (*run)(const Arguments&);
};

constexpr Command kCommands[] = {
    {"status", statusCommand}, {"run", runCommand},
    {"cancel", cancelCommand}, {"read", readCommand},
    {"ls", lsCommand},         {"stat", statCommand},
    {"send", sendCommand},     {"grant-home", grantHomeCommand},
};

}  // namespace

int usageError(std::string_view problem, std::string_view usage, int code) {
  std::cerr << "velmora: " << problem << "\n" << usage << "\n(velmora --help tells more)\n";
  return code;
}

int run(int argc, char** argv) {
  const Arguments arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    return usageError("no command given", "usage: velmora COMMAND [ARGUMENTS]",
                      ExitCode::badArguments);
  }
  const std::string& name = arguments.front();
  if (name == "-h" || name == "--help" || name == "help") {
    std::cout << kHelp;
    return ExitCode::done;
  }
  for (const auto& command : kCommands) {
    if (command.name == name) return command.run(Arguments(arguments.begin() + 1, arguments.end()));
  }
  return usageError("unknown command '" + name + "'", "usage: velmora COMMAND [ARGUMENTS]",
                    ExitCode::badArguments);
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
