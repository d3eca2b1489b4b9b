// `velmora grant-home`: asks the user for access to the home folder, as the sandboxed
// application does, and says in one line what happened.
#pragma once

#include <optional>
#include <string>

namespace velmora {

struct GrantHomeOptions {
  std::optional<std::string> message;  // --message; absent: grantHomeDefaultMessage
  std::optional<std::string> prompt;   // --prompt; absent: kGrantHomeDefaultPrompt
};

inline constexpr const char* kGrantHomeDefaultPrompt = "Grant Access";
std::string grantHomeDefaultMessage(const std::string& home);

// The exit statuses of grant-home, for its help: its outcomes, 0 and 3-8.
inline constexpr const char* kGrantHomeExitStatus =
    "Exit status:\n"
    "  0    granted\n"
    "  3    already granted (restored from an earlier grant)\n"
    "  4    not sandboxed: nothing to grant\n"
    "  5    cancelled\n"
    "  6    wrong folder chosen\n"
    "  7    no folder chooser on this desktop\n"
    "  8    the home folder was chosen but cannot be opened here\n"
    "  9    granted or restored, but the grant could not be stored: a later launch asks "
    "again\n"
    "  74   standard output could not be written\n"
    "  125  bad command line\n"
    "The home folder may be read after 0, 3 and 4.\n";

// Runs `velmora grant-home` and gives the exit status; prints to the standard output and error.
int grantHomeCommand(const GrantHomeOptions& options);

}  // namespace velmora
