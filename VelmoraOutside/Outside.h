// Outside: what the application side shares with the helper: the result of a tool run, the
// user's real home folder, and whether this process runs in an application sandbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VelmoraOutside/Bytes.h"

namespace Outside {

// The result of one tool run as the application sees it.
struct RunResult {
  std::optional<std::int32_t> status;  // exit code, or the number of the ending signal
  Bytes output;                        // everything the tool wrote to its captured streams

  // `output` decoded as UTF-8, each ill-formed sequence replaced by U+FFFD; nothing else
  // changed.
  std::string text() const;
};

// The user's real home folder: the user database's entry for the real user id when it names
// one, else the process's home folder. Looked up anew at every call; never the sandbox
// container.
std::string home();

// True when the environment held "APP_SANDBOX_CONTAINER_ID" (whatever its value) the first time
// this was asked; fixed from then on. Thread-safe.
bool isSandboxed();

}  // namespace Outside
