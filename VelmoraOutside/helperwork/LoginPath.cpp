#include "VelmoraOutside/helperwork/LoginPath.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "VelmoraOutside/platform/Locked.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/LoginShell.h"

namespace velmora {

namespace LoginPath {
namespace {

struct Learnt {
  std::vector<std::string> folders;
  std::chrono::steady_clock::time_point at;
};

Locked<std::optional<Learnt>>& learnt() {
  // Never destroyed: a file query may still be asking while the process exits.
  static NeverDestroyed<Locked<std::optional<Learnt>>> value(std::nullopt);
  return *value;
}

}  // namespace

std::vector<std::string> foldersOf(const std::string& path) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    while (folder.size() > 1 && folder.back() == '/')
      folder.pop_back();
    if (folder.empty() || folder.front() != '/') continue;
    if (std::find(result.begin(), result.end(), folder) == result.end()) {
      result.push_back(std::move(folder));
    }
  }
  return result;
}

std::vector<std::string> folders() {
  // The lock is held while the shell runs, so that callers at the same moment share it.
  return learnt().with([](std::optional<Learnt>& value) {
    const auto now = std::chrono::steady_clock::now();
    if (value && now - value->at < lifetime) return value->folders;
    auto path = LoginShell::path(shellTimeout);
    if (!path) {
      const char* own = std::getenv("PATH");
      path = own != nullptr ? own : "";
    }
    value = Learnt{foldersOf(*path), now};
    return value->folders;
  });
}

}  // namespace LoginPath

}  // namespace velmora
