/*
 * Decides which executables may be run and which paths may be reached under a given home folder.
 * Both checks first make the path absolute and remove its "." and ".." parts as text. A path check
 * then also resolves links and hands the result to a PathRule, which compares Unicode-normalized
 * text and does no resolving itself, so its callers must resolve first.
 */
#include "VelmoraOutside/HelperPolicy.h"

#include <vector>

#include "VelmoraOutside/NeverDestroyed.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/Unicode.h"
#include "VelmoraOutside/platform/FileSystem.h"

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
  const std::string standardized = standardizedPath(executable);
  // The name is tested on the standardized path, so "/opt/x/../codex" counts as "codex", and a
  // refused name never reaches the file system.
  if (!isToolName(lastComponent(standardized))) return false;
  return FileSystem::isExecutable(standardized);
}

bool allowsPath(std::string_view path, std::string_view home) {
  return PathRule(home).allows(resolvedPath(path));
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
    denied_.push_back(Unicode::canonicalCaseless(homeText + std::string(folder)));
  }
}

bool PathRule::allows(std::string_view resolved) const {
  const std::string path = Unicode::canonical(resolved);
  // The character after the home prefix must be a slash: with home "/home/me", "/home/me/a" passes
  // and "/home/meg" does not. A home given with a trailing slash would match nothing beneath it.
  const bool inside = path == home_ || (path.size() > home_.size() && path.starts_with(home_) &&
                                        path[home_.size()] == '/');
  if (!inside) return false;
  // Denied folders are stored caseless, so the path needs the same folding for "/.SSH" to match
  // "/.ssh".
  const std::string caseless = Unicode::canonicalCaseless(resolved);
  for (const auto& folder : denied_) {
    if (caseless.starts_with(folder)) return false;
  }
  return true;
}

std::string realHome() {
  return Outside::home();
}

std::string resolvedPath(std::string_view path) {
  return FileSystem::resolvingLinks(standardizedPath(path));
}

std::string standardizedPath(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    // An unknown working folder (removed, say) is taken as the root.
    absolute = FileSystem::workingFolder().value_or("");
    absolute += '/';
  }
  absolute += path;

  // These views point into `absolute`, which must stay unchanged until the result is joined.
  std::vector<std::string_view> components;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    // At the root ".." has nothing to drop: "/../a/./b" becomes "/a/b".
    if (component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  if (components.empty()) return "/";
  std::string result;
  for (auto component : components) {
    result += '/';
    result += component;
  }
  return result;
}

std::string folderOf(std::string_view path) {
  // A trailing slash is not stripped here: "/a/b/" gives "/a/b", while "/a/b" gives "/a".
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace HelperPolicy
