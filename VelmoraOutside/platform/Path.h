// Path: paths as text, taken apart and put together without asking the file system, and the
// two forms of a path that the helper judges: standardized (lexical) and resolved (symbolic
// links followed).
//
//   Path::standardized("notes/../today.txt");  // "/home/me/today.txt" from "/home/me"
//   Path::folderOf("/home/me/today.txt");      // "/home/me"
//   Path::joined("/home/me", "today.txt");     // "/home/me/today.txt"
//
// A path is bytes separated by "/"; no encoding is assumed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace Path {

// The components of `path` between its "/", empty ones left out, in order ("." and ".." kept).
std::vector<std::string> components(std::string_view path);

// The absolute path made of `components` in order: "/" when there are none.
std::string fromComponents(const std::vector<std::string>& components);

// `name` inside the folder `folder`: `folder` + "/" + `name`, without doubling the root's "/".
std::string joined(std::string_view folder, std::string_view name);

// The last component of `path` (a trailing "/" ignored); "/" for the root.
std::string lastComponent(std::string_view path);

// `path` without its last component: everything before its last "/" ("/" for an item directly
// under the root, "" for a bare name).
std::string folderOf(std::string_view path);

// `path` made absolute against the current working folder (the root when that cannot be told),
// with empty, "." and ".." components removed; symbolic links are not followed. Never ends in
// "/" except for the root.
std::string standardized(std::string_view path);

// `path` when it begins with "/"; otherwise the current working folder, "/" and `path` (the
// empty path: the folder itself), nothing else changed. Absent when `path` is relative and the
// working folder cannot be told (it was removed, say).
std::optional<std::string> absolute(std::string_view path);

// The standardized form of `path` with every symbolic link along its existing part replaced by
// its target (FileSystem::resolvingLinks); components that do not exist are left as they
// stand. Never fails.
std::string resolved(std::string_view path);

}  // namespace Path

}  // namespace velmora
