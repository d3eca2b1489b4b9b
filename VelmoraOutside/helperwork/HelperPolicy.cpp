/*
 * Decides by fixed rules what may be started and which paths may be touched. An executable is
 * judged by the last component of its standardized path, a path by its text: it must lie within
 * the home folder and match no denied prefix. Both sides of each comparison are brought to the
 * same canonical form first.
 */
#include "VelmoraOutside/helperwork/HelperPolicy.h"

#include "VelmoraOutside/messages/Unicode.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/UserDatabase.h"

namespace velmora {

namespace HelperPolicy {

const std::set<std::string>& tools() {
  // Never destroyed: tasks may still be asking while the process exits.
  static const NeverDestroyed<std::set<std::string>> names(
      std::set<std::string>{"claude", "codex", "yt-dlp"});
  return *names;
}

bool isToolName(std::string_view name) {
  return tools().count(Unicode::canonical(name)) > 0;
}

bool allowsRun(std::string_view executable) {
  const std::string standardized = Path::standardized(executable);
  if (!isToolName(Path::lastComponent(standardized))) return false;
  return FileSystem::isExecutable(standardized);
}

bool allowsPath(std::string_view path, std::string_view home) {
  return PathRule(home).allows(Path::resolved(path));
}

PathRule::PathRule(std::string_view home) : home_(Unicode::canonical(home)) {
  static constexpr std::string_view kDenied[] = {
      "/Library/Keychains",
      "/Library/Containers",
      "/Library/Group Containers",
      "/Library/Cookies",
      "/.ssh",
  };
  const std::string homeText(home);
  for (std::string_view folder : kDenied) {
    // Home and folder are folded as one text, as allows() folds the whole path, so the two can be
    // compared by prefix.
    denied_.push_back(Unicode::canonicalCaseless(homeText + std::string(folder)));
  }
}

bool PathRule::allows(std::string_view resolved) const {
  const std::string path = Unicode::canonical(resolved);
  // The separator test keeps siblings out: for home "/Users/al", "/Users/alan" shares the prefix
  // but has 'a' at index 9. The size test keeps that index in range.
  const bool inside = path == home_ || (path.size() > home_.size() && path.starts_with(home_) &&
                                        path[home_.size()] == '/');
  if (!inside) return false;
  const std::string caseless = Unicode::canonicalCaseless(resolved);
  for (const auto& folder : denied_) {
    // A bare prefix test also refuses longer names, such as "/.sshrc" in home.
    if (caseless.starts_with(folder)) return false;
  }
  return true;
}

std::string realHome() {
  if (auto fromDatabase = UserDatabase::realUserHome()) return *fromDatabase;
  return UserDatabase::processHome();
}

}  // namespace HelperPolicy

}  // namespace velmora
