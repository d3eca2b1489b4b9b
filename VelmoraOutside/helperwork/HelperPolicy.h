// HelperPolicy: the helper's fixed rules: which executables it may start and which paths its
// file queries may touch. Built in; no configuration, no state beyond the tool set.
//
//   HelperPolicy::allowsRun("/usr/bin/yt-dlp");               // a tool's name, executable
//   HelperPolicy::allowsPath(path, HelperPolicy::realHome());  // inside home, not denied
//
// Text is compared under Unicode canonical equivalence; letter case counts everywhere except
// in the test against the denied folders. Bytes of a path that are not UTF-8 are compared as
// they are, and the text around them as text, so they never hide a denied folder.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace HelperPolicy {

// Exactly "claude", "codex" and "yt-dlp" (canonical form). Built once; never changes.
const std::set<std::string>& tools();

// Whether `name` is a member of tools(): exact text up to canonical equivalence (no case
// folding, no trimming, no extension handling).
bool isToolName(std::string_view name);

// Whether the helper may start the file at `executable`: the last component of its
// standardized path (Path::standardized) names a tool, and the file there exists and this user may
// execute it (symbolic links followed for that test only). A name outside tools() is refused
// without touching the file system.
bool allowsRun(std::string_view executable);

// Whether `path` (resolved: Path::resolved) lies inside `home` and outside the denied
// folders "/Library/Keychains", "/Library/Containers", "/Library/Group Containers",
// "/Library/Cookies" and "/.ssh" of `home`. `home` is used exactly as given.
bool allowsPath(std::string_view path, std::string_view home);

// The rule of allowsPath for one home, prepared once for judging many resolved paths.
class PathRule {
 public:
  // `home` is used exactly as given: not standardized, not resolved, a trailing "/" kept.
  explicit PathRule(std::string_view home);

  // Whether the resolved path `resolved` is `home` or begins with `home` followed by "/", and
  // does not begin with `home` followed by a denied folder (letter case ignored, no separator
  // required after the folder's name). Consults no file.
  bool allows(std::string_view resolved) const;

 private:
  std::string home_;                 // canonical
  std::vector<std::string> denied_;  // canonical and case-folded, in the order they are tested
};

// The user's real home folder: the user database's entry for the real user id when it names
// one, else the process's home folder. Looked up anew at every call (Outside::home() gives it
// to the application).
std::string realHome();

}  // namespace HelperPolicy

}  // namespace velmora
