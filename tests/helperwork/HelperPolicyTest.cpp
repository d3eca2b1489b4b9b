#include "VelmoraOutside/helperwork/HelperPolicy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// "ë" precomposed and as "e" followed by a combining diaeresis.
constexpr const char* kComposed = "Zo\xC3\xAB";
constexpr const char* kDecomposed = "Zoe\xCC\x88";

void makeExecutable(const std::string& path, bool executable) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Makes the working folder `folder` until the object goes away.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : before_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(HelperPolicyTest, ToolsAreExactlyTheThreeNames) {
  EXPECT_EQ(HelperPolicy::tools(), (std::set<std::string>{"claude", "codex", "yt-dlp"}));
  for (const char* name : {"claude", "codex", "yt-dlp"})
    EXPECT_TRUE(HelperPolicy::isToolName(name));
  for (const char* name : {"Claude", "CODEX", "yt-dlp.exe", "claude ", " codex", "yt_dlp", ""}) {
    EXPECT_FALSE(HelperPolicy::isToolName(name)) << name;
  }
}

TEST(HelperPolicyTest, AllowsRunOnlyAToolNameThatIsExecutable) {
  TempHome folder(false);
  const std::string bin = folder.path() + "/bin";
  fs::create_directories(bin);
  makeExecutable(bin + "/claude", true);
  makeExecutable(bin + "/yt-dlp", true);
  makeExecutable(bin + "/python3", true);
  makeExecutable(bin + "/Claude", true);
  makeExecutable(bin + "/plain", false);
  fs::create_symlink(bin + "/python3", bin + "/codex");  // the link's name is what counts
  fs::create_symlink(bin + "/plain", folder.path() + "/claude");

  const std::pair<std::string, bool> cases[] = {
      {bin + "/claude", true},
      {bin + "/../bin/yt-dlp", true},
      {bin + "/codex", true},
      {bin + "/python3", false},
      {bin + "/Claude", false},
      {bin + "/missing/../codex", true},   // ".." is taken before the file is looked at
      {folder.path() + "/claude", false},  // a link to a file nobody may execute
      {folder.path() + "/codex", false},   // missing
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(HelperPolicy::allowsRun(path), allowed) << path;

  // No execute bit at all: refused even for the superuser.
  ::chmod((bin + "/claude").c_str(), 0644);
  EXPECT_FALSE(HelperPolicy::allowsRun(bin + "/claude"));

  // A bare name is looked for in the working folder only.
  WorkingFolder working(bin);
  EXPECT_TRUE(HelperPolicy::allowsRun("yt-dlp"));
  EXPECT_FALSE(HelperPolicy::allowsRun("python3"));
}

class AllowsPathTest : public ::testing::Test {
 protected:
  AllowsPathTest() : home_(root_.path() + "/" + kComposed) {
    for (const char* folder : {"Documents", "Library/Keychains", "Library/Containers/x/Data",
                               "Library/Group Containers/g", "Library/Cookies", ".ssh"}) {
      fs::create_directories(home_ + "/" + folder);
    }
    fs::create_directories(root_.path() + "/outside");
    fs::create_directories(root_.path() + "/" + kComposed + "b");
    std::ofstream(home_ + "/Documents/x.txt") << "x";
    std::ofstream(home_ + "/.ssh/config") << "secret";
    fs::create_symlink(root_.path() + "/outside", home_ + "/out");
    fs::create_symlink(home_ + "/Documents", root_.path() + "/outside/in");
    fs::create_symlink("../.ssh", home_ + "/Documents/keys");
    fs::create_symlink("Library/keychains", home_ + "/chains");
    fs::create_symlink("missing/../.ssh", home_ + "/around");
    fs::create_symlink("loop2", home_ + "/loop1");
    fs::create_symlink("loop1", home_ + "/loop2");
  }

  TempHome root_{false};
  const std::string home_;
};

TEST_F(AllowsPathTest, InsideTheHomeAndOutsideTheDeniedFolders) {
  const std::string h = home_;
  const std::string decomposedHome = root_.path() + "/" + kDecomposed;
  const std::pair<std::string, bool> cases[] = {
      {h, true},
      {h + "/", true},
      {h + "/Documents/x.txt", true},
      {h + "/Library", true},
      {h + "/Documents/missing/deeper", true},  // judged by its text alone
      {h + "/Library/Containers", false},
      {h + "/Library/Containers/x/Data/f", false},
      {h + "/Library/Group Containers/g", false},
      {h + "/Library/Keychains/login.keychain-db", false},
      {h + "/Library/Cookies", false},
      {h + "/.ssh/config", false},
      {h + "/.ssh", false},
      // A plain prefix test: siblings whose names merely begin with a denied one.
      {h + "/.sshx", false},
      {h + "/Library/Cookies2", false},
      {h + "/Library/Cookie", true},
      // Letter case is ignored in the denied test only.
      {h + "/.SSH/config", false},
      {h + "/library/keychains/x", false},
      {h + "/LIBRARY/Group containers", false},
      {root_.path() + "/zo\xC3\xAB/Documents", false},
      // Canonical equivalence: the home written decomposed is the same home.
      {decomposedHome + "/Documents/x.txt", true},
      {decomposedHome + "/.ssh/config", false},
      // Outside the home.
      {h + "b/x", false},
      {root_.path(), false},
      {"/etc/hosts", false},
      {"/", false},
      // ".." is removed before the tests, also where it climbs out of the home.
      {h + "/Documents/../.ssh/id", false},
      {h + "/Documents/../Documents/x.txt", true},
      {h + "/../outside", false},
      {h + "/./Documents//x.txt", true},
      // Links are resolved: into and out of the home.
      {h + "/out/x", false},
      {h + "/out", false},
      {root_.path() + "/outside/in/x.txt", true},
      {h + "/Documents/keys/config", false},
      {h + "/chains/login.keychain-db", false},
      {h + "/around/config", false},  // ".." after a missing component in a link's target
      {h + "/loop1/x", true},         // a link loop stands as it is
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(HelperPolicy::allowsPath(path, h), allowed) << path;
  }
}

TEST_F(AllowsPathTest, BytesThatAreNotUtf8NeverHideADeniedFolder) {
  // Ill-formed sequences: a byte never used, a lone continuation byte, a truncated sequence, a
  // surrogate, an overlong "/" and a code point above U+10FFFF.
  const std::string illFormed[] = {"\xFF",         "\x80",     "\xC3",
                                   "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  const std::string decomposedHome = root_.path() + "/" + kDecomposed;
  for (const std::string denied : {"/Library/Keychains", "/Library/Containers",
                                   "/Library/Group Containers", "/Library/Cookies", "/.ssh"}) {
    std::string lower = denied, upper = denied;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& folder : {denied, lower, upper}) {
      for (const std::string& home : {home_, decomposedHome}) {
        for (const std::string& bad : illFormed) {
          for (const std::string& rest :
               {"/" + bad + ".keychain", "/" + bad, bad, "/a" + bad + "/b",
                "/" + std::string(kDecomposed) + bad}) {
            EXPECT_FALSE(HelperPolicy::allowsPath(home + folder + rest, home_))
                << home + folder + rest;
          }
        }
      }
    }
  }

  // Through links, to a file or into a folder named so.
  fs::create_directories(home_ + "/Library/Keychains/\xFF");
  std::ofstream(home_ + "/Library/Keychains/\xFF.keychain") << "secret";
  fs::create_symlink(home_ + "/Library/Keychains/\xFF.keychain", home_ + "/Documents/chain");
  fs::create_symlink("../Library/Keychains/\xFF", home_ + "/Documents/chains");
  fs::create_symlink("../library/KEYCHAINS/\xFF/x", home_ + "/Documents/missing");
  for (const char* link :
       {"/Documents/chain", "/Documents/chains", "/Documents/chains/f", "/Documents/missing"}) {
    EXPECT_FALSE(HelperPolicy::allowsPath(home_ + link, home_)) << link;
  }

  // What is well formed beside ill-formed bytes is still composed and folded where it counts.
  const std::pair<std::string, bool> cases[] = {
      {home_ + "/Documents/\xFF", true},
      {decomposedHome + "/Documents/\xFF", true},
      {decomposedHome + "/Documents/" + kDecomposed + "\xFF" + kDecomposed, true},
      {home_ + "/\xFF/../.ssh", false},
      {home_ + "/Library/\xFFKeychains", true},  // another folder
      {home_ + "/Library/Keychain\xFF", true},
      {home_ + "\xFF/x", false},  // beside the home
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(HelperPolicy::allowsPath(path, home_), allowed) << path;
  }

  // A home whose own name is not UTF-8.
  const std::string oddHome = root_.path() + "/" + kComposed + "\xFF";
  const std::string oddHomeDecomposed = root_.path() + "/" + kDecomposed + "\xFF";
  const std::pair<std::string, bool> oddCases[] = {
      {oddHome + "/Documents", true}, {oddHomeDecomposed + "/Documents", true},
      {oddHome + "/.SSH/x", false},   {oddHomeDecomposed + "/library/cookies/\xFE", false},
      {home_ + "/x", false},
  };
  for (const auto& [path, allowed] : oddCases) {
    EXPECT_EQ(HelperPolicy::allowsPath(path, oddHome), allowed) << path;
  }
}

TEST_F(AllowsPathTest, HomeIsUsedExactlyAsGiven) {
  // Ending in "/": no resolved path equals it or begins with it and another "/".
  for (const std::string& path : {home_, home_ + "/", home_ + "/Documents/x.txt"}) {
    EXPECT_FALSE(HelperPolicy::allowsPath(path, home_ + "/")) << path;
  }
  // Written decomposed, it is still the same home.
  EXPECT_TRUE(HelperPolicy::allowsPath(home_ + "/Documents", root_.path() + "/" + kDecomposed));
  EXPECT_FALSE(HelperPolicy::allowsPath(home_ + "/.ssh", root_.path() + "/" + kDecomposed));
  // A home reached through a link is not resolved, so what lies in it resolves elsewhere.
  fs::create_symlink(home_, root_.path() + "/alias");
  EXPECT_FALSE(
      HelperPolicy::allowsPath(root_.path() + "/alias/Documents", root_.path() + "/alias"));
}

TEST_F(AllowsPathTest, RelativePathsAreTakenFromTheWorkingFolder) {
  WorkingFolder working(home_ + "/Documents");
  EXPECT_TRUE(HelperPolicy::allowsPath("x.txt", home_));
  EXPECT_TRUE(HelperPolicy::allowsPath(".", home_));
  EXPECT_FALSE(HelperPolicy::allowsPath("../.ssh/config", home_));
  EXPECT_FALSE(HelperPolicy::allowsPath("keys", home_));
  EXPECT_FALSE(HelperPolicy::allowsPath("../..", home_));
}

}  // namespace

}  // namespace velmora
