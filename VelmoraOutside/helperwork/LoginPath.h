// LoginPath: the folders of the user's login PATH, where the user's own programs are found.
//
// The tools are usually installed per user (npm's global folder, ~/.local/bin, a version
// manager's folder) in folders that only the user's shell start-up files add to PATH. Neither a
// sandbox nor a helper started by the session bus or the service manager sees those: their PATH
// is the service manager's. So the login PATH is asked of the user's login shell itself
// (LoginShell::path), the way a terminal's shell sets it up.
//
//   for (const auto& folder : LoginPath::folders()) ...  // "/home/me/.local/bin", "/usr/bin", ...
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmora {

namespace LoginPath {

// How long a learnt login PATH is used before the next need learns it again: the most a change
// to the start-up files waits to be seen. A program newly installed into a folder already on it
// is seen at once (folders are searched at every look-up).
inline constexpr std::chrono::minutes lifetime{5};

// How long the login shell has to tell its PATH.
inline constexpr std::chrono::seconds shellTimeout{10};

// The absolute folders of the login PATH, in order, without repeats: learnt from the login
// shell on first need and again on a need more than `lifetime` after it was last learnt; when
// the shell does not tell it, this process's own PATH stands in until the next learning. Empty
// and relative entries (which a shell takes from its working folder) are left out. Callers at
// the same moment wait for one learning. Thread-safe; may block for up to shellTimeout.
std::vector<std::string> folders();

// The absolute folders of the PATH text `path`, in order, without repeats.
std::vector<std::string> foldersOf(const std::string& path);

}  // namespace LoginPath

}  // namespace velmora
