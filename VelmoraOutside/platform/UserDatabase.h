// The user database and the process's own home folder.
#pragma once

#include <optional>
#include <string>

namespace velmora {

namespace UserDatabase {

// The home-folder field of the user database entry for the process's real user id, when such
// an entry exists and the field is not empty. Looked up anew at every call; thread-safe.
std::optional<std::string> realUserHome();

// The login shell field of the user database entry for the process's real user id, when such
// an entry exists and the field is not empty. Looked up anew at every call; thread-safe.
std::optional<std::string> realUserShell();

// The process's home folder as the platform reports it: $HOME when set and not empty, else the
// user database entry of the real user id, else "/".
std::string processHome();

}  // namespace UserDatabase

}  // namespace velmora
