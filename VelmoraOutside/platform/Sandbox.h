// Sandbox: which kind of sandbox, if any, the running process lives in. The answer is the
// platform's one decision about the sandbox, made the first time it is asked and fixed from then
// on, so that every part of the process (the facade, the client) sees the same answer. Also the
// user's runtime folder, where a Flatpak application meets the programs of its host.
//
//   switch (Sandbox::kind()) {
//     case Sandbox::Kind::none: ...        // do the work here
//     case Sandbox::Kind::container: ...   // the socket in the container data folder ($HOME)
//     case Sandbox::Kind::flatpak: ...     // the socket in $XDG_RUNTIME_DIR/app/<app id>
//   }
#pragma once

#include <optional>
#include <string>

namespace velmora {

namespace Sandbox {

enum class Kind {
  none,       // not sandboxed
  container,  // "APP_SANDBOX_CONTAINER_ID" is set: $HOME is the application's container data
  flatpak,    // inside a Flatpak: $HOME is the real home's path, most of it out of sight
};

// The kind decided from the two marks: a Flatpak when `hasFlatpakInfo` (the mark no
// application can fake or remove), else a container when `hasContainerVariable`, else none.
Kind kindFrom(bool hasContainerVariable, bool hasFlatpakInfo);

// kindFrom() with the marks of this process: "APP_SANDBOX_CONTAINER_ID" in its environment
// (whatever its value, even empty), and a regular file at "/.flatpak-info" (which flatpak
// mounts read-only into every sandbox it makes). Decided on the first call and fixed from then
// on; thread-safe.
Kind kind();

// True when kind() is not none.
bool isSandboxed();

// The user's runtime folder: $XDG_RUNTIME_DIR when it holds an absolute path; absent
// otherwise. Read anew at every call. Inside a Flatpak it is the host's runtime folder's
// counterpart, where flatpak shows the host's "app/<app id>" folder at the same place.
std::optional<std::string> runtimeFolder();

}  // namespace Sandbox

}  // namespace velmora
