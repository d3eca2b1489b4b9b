// Sandbox: runs a program the way a sandboxed application runs, in a real sandbox
// (bubblewrap): the system folders read-only, the build folder read-only, the application's
// container data folder as its only writable home, the real home folder out of sight, and
// APP_SANDBOX_CONTAINER_ID set.
#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace Sandbox {

// Runs `program` with `arguments` inside the sandbox of `home`'s application.
ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments);

}  // namespace Sandbox
