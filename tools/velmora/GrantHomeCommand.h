// `velmora grant-home`: asks the user for access to the home folder, as the sandboxed
// application does, and says in one line what happened.
#pragma once

#include <string>
#include <vector>

namespace velmora {

// Runs `velmora grant-home` with `arguments` (those after "grant-home") and gives the exit
// status; prints to the standard output and error.
int grantHomeCommand(const std::vector<std::string>& arguments);

}  // namespace velmora
