// The commands of `velmora`, one source file each. Each takes the arguments after its own name,
// speaks to the person on standard output and error, and gives the exit code (ExitCodes.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Arguments = std::vector<std::string>;

int statusCommand(const Arguments& arguments);
int runCommand(const Arguments& arguments);
int cancelCommand(const Arguments& arguments);
int readCommand(const Arguments& arguments);
int lsCommand(const Arguments& arguments);
int statCommand(const Arguments& arguments);
int sendCommand(const Arguments& arguments);

// Prints "velmora: `problem`" and the usage line `usage` on standard error and gives `code`.
int usageError(std::string_view problem, std::string_view usage, int code);

}  // namespace velmora
