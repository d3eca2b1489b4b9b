#include "VelmoraOutside/platform/FolderWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace FolderWatch {

namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The nearest folder above `path`, or `path` itself, that exists ("/" at the latest).
std::string nearestExisting(std::string path) {
  while (path.size() > 1 && !isFolder(path)) {
    const auto slash = path.find_last_of('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  return path;
}

}  // namespace

bool waitUntilExists(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return false;
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  if (!watch) return false;
  std::array<char, 4096> events{};
  for (;;) {
    if (isFolder(folder)) return true;
    // Whatever appears, moves or goes in the nearest folder that exists, the path is looked at
    // again; a watch made after the look would miss what came between, so look once more.
    const std::string parent = nearestExisting(folder);
    const int id =
        ::inotify_add_watch(watch.get(), parent.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (id < 0) return false;
    if (nearestExisting(folder) == parent && !isFolder(folder)) {
      if (retryOnEintr([&] { return ::read(watch.get(), events.data(), events.size()); }) <= 0) {
        return false;
      }
    }
    ::inotify_rm_watch(watch.get(), id);
  }
}

}  // namespace FolderWatch

}  // namespace velmora
