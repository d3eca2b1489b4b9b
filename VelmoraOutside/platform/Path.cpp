/*
 * Splits slash-separated paths into components and rebuilds them as plain text. Lexical cleanup
 * sends a path through components, a stack of kept parts and fromComponents; resolved hands that
 * result on to have its links followed. The file system is asked only for the working folder and
 * for links.
 */
#include "VelmoraOutside/platform/Path.h"

#include "VelmoraOutside/platform/FileSystem.h"

namespace velmora {

namespace Path {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> result;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty()) result.emplace_back(component);
    // The last component needs its own case: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would never end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return result;
}

std::string fromComponents(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string path;
  for (const auto& component : components) {
    path += '/';
    path += component;
  }
  return path;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder == "/" ? "" : folder);
  path += '/';
  path += name;
  return path;
}

std::string lastComponent(std::string_view path) {
  // Stopping at one character reduces "///" to "/" instead of to nothing.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A trailing "/" counts here, unlike in lastComponent: "/a/b/" gives "/a/b".
std::string folderOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string standardized(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    // An unknown working folder (removed, say) is taken as the root.
    absolute = FileSystem::workingFolder().value_or("");
    absolute += '/';
  }
  absolute += path;

  std::vector<std::string> kept;
  for (auto& component : components(absolute)) {
    if (component == ".") continue;
    if (component == "..") {
      // A ".." with nothing left to remove is dropped, so "/a/../../b" becomes "/b".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(component));
  }
  return fromComponents(kept);
}

std::optional<std::string> absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  auto folder = FileSystem::workingFolder();
  if (!folder) return std::nullopt;
  // Joining an empty path would add a trailing "/" to the folder.
  if (path.empty()) return folder;
  return joined(*folder, path);
}

std::string resolved(std::string_view path) {
  return FileSystem::resolvingLinks(standardized(path));
}

}  // namespace Path

}  // namespace velmora
