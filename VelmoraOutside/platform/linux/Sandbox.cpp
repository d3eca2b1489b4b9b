#include "VelmoraOutside/platform/Sandbox.h"

#include <sys/stat.h>

#include <cstdlib>

namespace velmora {

namespace Sandbox {

Kind kindFrom(bool hasContainerVariable, bool hasFlatpakInfo) {
  if (hasFlatpakInfo) return Kind::flatpak;
  if (hasContainerVariable) return Kind::container;
  return Kind::none;
}

Kind kind() {
  static const Kind decided = [] {
    struct stat info {};
    const bool flatpakInfo = ::lstat("/.flatpak-info", &info) == 0 && S_ISREG(info.st_mode);
    return kindFrom(std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr, flatpakInfo);
  }();
  return decided;
}

bool isSandboxed() {
  return kind() != Kind::none;
}

std::optional<std::string> runtimeFolder() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || folder[0] != '/') return std::nullopt;
  return std::string(folder);
}

}  // namespace Sandbox

}  // namespace velmora
