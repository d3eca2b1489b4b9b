// Sandbox: runs a program the way a sandboxed application runs, in a real sandbox
// (bubblewrap): the system folders read-only, the build folder read-only, the application's
// container data folder as its only writable home, the real home folder out of sight, and
// APP_SANDBOX_CONTAINER_ID set.
#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace velmora {

namespace Sandbox {

// Runs `program` with `arguments` inside the sandbox of `home`'s application.
ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments);

// What a sandbox shows beyond the usual.
struct Openings {
  std::vector<std::string> readOnly;     // paths shown read-only at the same place
  std::vector<std::string> writable;     // paths shown writable at the same place
  std::vector<std::string> environment;  // "NAME=value" entries set inside
};

// The same, with `openings` made in the sandbox (the container stays writable even when the
// real home folder is among them).
ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments, const Openings& openings);

}  // namespace Sandbox

}  // namespace velmora
