/*
 * Looks up the real user's home folder and shell in the user database through one helper, which is
 * told by member pointer which field to copy. The process's home prefers a non-empty HOME, then
 * the database, then the root folder.
 */
#include "VelmoraOutside/platform/UserDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velmora {

namespace UserDatabase {

namespace {

// The text field `field` of the user database entry for the real user id, when it is not empty.
std::optional<std::string> realUserField(char* passwd::*field) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles, 4096 to 8192 and so on, until it has
    // reached 1 MiB.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->*field == nullptr || (found->*field)[0] == '\0') {
      return std::nullopt;
    }
    // The field points into `buffer`, so its text is copied out before that is freed.
    return std::string(found->*field);
  }
}

}  // namespace

std::optional<std::string> realUserHome() {
  return realUserField(&passwd::pw_dir);
}

std::optional<std::string> realUserShell() {
  return realUserField(&passwd::pw_shell);
}

std::string processHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  if (auto fromDatabase = realUserHome()) return *fromDatabase;
  return "/";
}

}  // namespace UserDatabase

}  // namespace velmora
