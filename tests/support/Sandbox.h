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
  // Not empty: the sandbox is a Flatpak's (/.flatpak-info, no APP_SANDBOX_CONTAINER_ID) whose
  // runtime folder is this one, its application's folder in it (which must exist) shown
  // writable, as flatpak does.
  std::string flatpakRuntimeFolder;
};

// The same, with `openings` made in the sandbox (the container stays writable even when the
// real home folder is among them).
ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments, const Openings& openings);

// The command line of bubblewrap (to be run as /usr/bin/bwrap) that run() runs.
std::vector<std::string> commandLine(const TempHome& home, const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     const Openings& openings = {});

}  // namespace Sandbox

}  // namespace velmora
