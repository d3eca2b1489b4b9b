// The commands of `velmora`, one source file each. Each takes its options as the command line
// gave them (CommandLine.h reads and checks them), speaks to the person on standard output and
// error, and gives the exit status (ExitCodes.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct RunOptions {
  std::optional<std::string> id;         // --id; absent: a new one
  double timeout = 86400;                // --timeout, seconds; a run may last a day
  std::optional<std::string> directory;  // --cwd, as given
  std::vector<std::pair<std::string, std::string>> variables;  // --env NAME=VALUE, in order
  bool toolEnvironment = false;                                // --tool-env
  std::optional<std::string> input;                            // --input FILE|-
  bool discardsErrors = false;                                 // --discard-errors
  bool quiet = false;                                          // -q, --quiet
  bool showsId = false;                                        // --show-id
  bool json = false;                                           // --json
  std::vector<std::string> command;  // the executable and its arguments; never empty
};

struct ReadOptions {
  std::string path;
  std::optional<std::int64_t> limit;  // --limit; absent: as much as one reply carries
  bool tail = false;                  // --tail
};

// ls and stat.
struct PathOptions {
  std::string path;
  bool json = false;  // --json
};

struct SendOptions {
  std::string document;
  double timeout = 30;  // --timeout, seconds
};

int statusCommand();
int runCommand(const RunOptions& options);
int cancelCommand(const std::string& id);
int readCommand(const ReadOptions& options);
int lsCommand(const PathOptions& options);
int statCommand(const PathOptions& options);
int sendCommand(const SendOptions& options);

// Prints "velmora: `problem`", the usage line of `command` and where to learn more on standard
// error, and gives ExitCode::badArguments.
int usageError(std::string_view command, std::string_view problem);

}  // namespace velmora
