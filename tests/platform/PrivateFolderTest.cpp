// A folder only this user may enter: made when missing, refused when it is a link, no folder or
// open to others; the small files in it read whole and replaced at once.
#include "VelmoraOutside/platform/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VelmoraOutside/platform/FileSystem.h"
#include "support/TempHome.h"

namespace velmora {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

TEST(PrivateFolderTest, OpensOnlyAFolderOfThisUserThatNobodyElseMayUse) {
  TempHome root(false);
  const auto folderWithMode = [](mode_t mode) {
    return [mode](const std::string& path) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool opens;
  };
  const std::string elsewhere = root.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const Case cases[] = {
      {"missing: made", [](const std::string&) {}, true},
      {"a folder only its owner may use", folderWithMode(0700), true},
      {"a folder its group may read", folderWithMode(0750), false},
      {"a folder anybody may enter", folderWithMode(0701), false},
      {"a link to a private folder",
       [&](const std::string& path) { ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); },
       false},
      {"a regular file", [](const std::string& path) { std::ofstream(path) << "x"; }, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = root.path() + "/case" + std::to_string(index++);
    c.make(path);
    EXPECT_EQ(static_cast<bool>(PrivateFolder::open(path)), c.opens) << c.what;
    if (c.opens) {
      EXPECT_EQ(modeOf(path), 0700u) << c.what;
    }
  }
  // Only a plain absolute path names it.
  for (const std::string& path :
       {std::string("private"), root.path() + "/./private", root.path() + "/x/../private",
        root.path() + "//private", root.path() + "/private/"}) {
    EXPECT_FALSE(PrivateFolder::open(path)) << path;
  }
  // A folder whose parent is missing is not made.
  EXPECT_FALSE(PrivateFolder::open(root.path() + "/missing/folder"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/missing"));
}

TEST(PrivateFolderTest, AFileIsReplacedAtOnceAndReadWhole) {
  TempHome root(false);
  const std::string path = root.path() + "/private";
  const UniqueFd folder = PrivateFolder::open(path);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(PrivateFolder::read(folder.get(), "notes", 100)) << "missing";

  ASSERT_TRUE(PrivateFolder::replace(folder.get(), "notes", bytesOf("first")));
  // What a writer killed before its rename left.
  std::ofstream(path + "/notes.new-left-behind") << "half";
  ASSERT_TRUE(PrivateFolder::replace(folder.get(), "notes", bytesOf("second text")));

  EXPECT_EQ(PrivateFolder::read(folder.get(), "notes", 100), bytesOf("second text"));
  EXPECT_EQ(PrivateFolder::read(folder.get(), "notes", 11), bytesOf("second text"));
  EXPECT_FALSE(PrivateFolder::read(folder.get(), "notes", 10)) << "larger than the limit";
  EXPECT_EQ(modeOf(path + "/notes"), 0600u);
  EXPECT_EQ(FileSystem::namesIn(folder.get()), std::vector<std::string>{"notes"});

  // A link in its place is not followed.
  ASSERT_EQ(::symlink("notes", (path + "/link").c_str()), 0);
  EXPECT_FALSE(PrivateFolder::read(folder.get(), "link", 100));
}

}  // namespace
}  // namespace velmora
