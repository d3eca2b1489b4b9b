/*
 * Makes a fresh folder under the system's temporary folder to act as a home, and beside it two
 * files in passwd and group format that map the current uid and gid to it. The constructor settles
 * path_ first, because the other paths are built from it. userDatabaseEnvironment() only builds
 * strings, which act on a program started with them. The destructor ignores errors throughout, so
 * cleaning up does not throw.
 */
#include "support/TempHome.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/messages/HelperWire.h"

namespace velmora {

namespace fs = std::filesystem;

TempHome::TempHome(bool withContainer) {
  std::string pattern = (fs::temp_directory_path() / "velmora-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symbolic links in the temporary folder's path are resolved, so that path_ equals what a
  // program reports after resolving it itself.
  path_ = fs::canonical(pattern).string();
  if (withContainer) fs::create_directories(containerData());

  // The user database files live beside the home, not in it, so tests of the home see only
  // what they put there.
  passwdFile_ = path_ + ".passwd";
  groupFile_ = path_ + ".group";
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  std::ofstream(passwdFile_) << "velmoratest:x:" << uid << ":" << gid << ":Velmora Test:" << path_
                             << ":/bin/sh\n";
  std::ofstream(groupFile_) << "velmoratest:x:" << gid << ":\n";
}

TempHome::~TempHome() {
  std::error_code ignored;
  // Make everything removable again (tests may take permissions away).
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Permissions set through a symbolic link would change its target, perhaps outside the home,
    // so links are skipped. A folder is opened up before the iterator's next step descends into
    // it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
  fs::remove(passwdFile_, ignored);
  fs::remove(groupFile_, ignored);
}

std::string TempHome::containerData() const {
  return path_ + "/Library/Containers/" + std::string(VelmoraBuild::appBundleID) + "/Data";
}

std::string TempHome::socketPath() const {
  return HelperWire::socketPath(path_, false);
}

std::vector<std::string> TempHome::userDatabaseEnvironment() const {
  return {"LD_PRELOAD=" VELMORA_NSS_WRAPPER, "NSS_WRAPPER_PASSWD=" + passwdFile_,
          "NSS_WRAPPER_GROUP=" + groupFile_,
          // The sanitizer runtime need not come first when nss_wrapper is preloaded.
          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
}

void TempHome::write(const std::string& relative, const std::string& contents) const {
  const fs::path file = fs::path(path_) / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

}  // namespace velmora
