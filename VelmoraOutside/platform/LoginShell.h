// LoginShell: what the user's login shell sets up, asked of the shell itself.
//
//   std::optional<std::string> path = LoginShell::path(std::chrono::seconds(10));
//   // "/home/me/.local/bin:/home/me/.npm-global/bin:/usr/local/bin:/usr/bin:/bin"
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

namespace LoginShell {

// The value of PATH in the user's login shell. The shell is the one the user database names for
// the real user id ("/bin/sh" when it names none), started as a login and interactive shell
// ("-l -i -c"), so that it reads the start-up files a terminal's shell reads; it runs in a
// session of its own without a terminal, with this process's environment (HOME set to the user
// database's home folder for the real user id, as a login sets it), its standard input
// and error the null device, and is asked to print PATH between two marks (whatever its start-up
// files print besides is skipped). Absent when it cannot be started or has not printed the value
// within `timeout`. Whatever is left of the shell's process group is killed before this
// returns. Blocks the calling thread meanwhile.
std::optional<std::string> path(std::chrono::milliseconds timeout);

}  // namespace LoginShell

}  // namespace velmora
