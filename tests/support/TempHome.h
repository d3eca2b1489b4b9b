// TempHome: a temporary "real home" folder for tests, with the application's container data
// folder inside it and a fake user database entry (nss_wrapper) that names it as the home of
// this process's user. Removed, with everything in it, when the object goes away.
#pragma once

#include <string>
#include <vector>

namespace velmora {

class TempHome {
 public:
  // Makes the folder (and, when `withContainer`, <home>/Library/Containers/<app>/Data).
  explicit TempHome(bool withContainer = true);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // <home>/Library/Containers/<appBundleID>/Data.
  std::string containerData() const;
  // The socket path the helper uses for this home.
  std::string socketPath() const;

  // Environment entries ("NAME=value") that make nss_wrapper report this folder as the home of
  // the current user when a program is started with them.
  std::vector<std::string> userDatabaseEnvironment() const;
  // The files behind that environment (they live beside the home, not in it).
  std::vector<std::string> userDatabaseFiles() const { return {passwdFile_, groupFile_}; }

  // Writes `contents` to <home>/<relative>, creating folders on the way.
  void write(const std::string& relative, const std::string& contents) const;

 private:
  std::string path_;
  std::string passwdFile_;
  std::string groupFile_;
};

}  // namespace velmora
