/*
 * Checks path handling of two sorts. Splitting, joining and standardizing are tried on literal
 * strings naming nothing on disk, while resolving needs real folders and symbolic links, made in a
 * temporary folder first.
 */
#include "VelmoraOutside/platform/Path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

TEST(PathTest, TakesPathsApartAndPutsThemTogether) {
  // Splitting drops empty parts but keeps ".", which only standardizing removes.
  EXPECT_EQ(Path::components("//a/./b//"), (std::vector<std::string>{"a", ".", "b"}));
  EXPECT_TRUE(Path::components("/").empty());
  EXPECT_EQ(Path::fromComponents({}), "/");
  EXPECT_EQ(Path::fromComponents({"a", "b"}), "/a/b");

  // A trailing slash counts for the folder but not for the last component: "/a/claude/" gives
  // "/a/claude" and "claude".
  const struct {
    std::string path, folder, last;
  } cases[] = {
      {"/a/b", "/a", "b"},
      {"/a", "/", "a"},
      {"/", "/", "/"},
      {"a", "", "a"},
      {"/a/claude/", "/a/claude", "claude"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Path::folderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(Path::lastComponent(c.path), c.last) << c.path;
  }
  EXPECT_EQ(Path::joined("/", "a"), "/a");
  EXPECT_EQ(Path::joined("/a", "b"), "/a/b");
}

TEST(PathTest, StandardizedAndResolvedForms) {
  // A ".." at the root stays there: "/a/b/../../.." goes to "/a", "/" and "/" again.
  const std::pair<std::string, std::string> standardized[] = {
      {"/", "/"},        {"//", "/"},  {"/a/./b//c/", "/a/b/c"}, {"/a/b/../../..", "/"},
      {"/a/b/..", "/a"}, {"/..", "/"},
  };
  for (const auto& [path, form] : standardized) {
    EXPECT_EQ(Path::standardized(path), form) << path;
  }

  TempHome folder(false);
  const std::string f = folder.path();
  fs::create_directories(f + "/real/sub");
  fs::create_symlink("real", f + "/rel");
  fs::create_symlink(f + "/real/sub", f + "/abs");
  // A relative link target counts from the link's own folder, so "../real/sub" leads from `real`
  // back to `real/sub`.
  fs::create_symlink("../real/sub", f + "/real/up");
  // Parts that do not exist are kept after the resolved ones, as in `abs/missing/x`; `rel/up/`
  // passes through two links.
  const std::pair<std::string, std::string> resolved[] = {
      {f + "/rel/sub", f + "/real/sub"},    {f + "/abs/missing/x", f + "/real/sub/missing/x"},
      {f + "/real/up", f + "/real/sub"},    {f + "/rel/up/", f + "/real/sub"},
      {f + "/missing/../rel", f + "/real"},  // lexical: ".." first, then the link
  };
  for (const auto& [path, form] : resolved) {
    EXPECT_EQ(Path::resolved(path), form) << path;
  }
}

}  // namespace

}  // namespace velmora
