// Bookmarks: bytes that name a folder by its path and its identity, resolved at a later launch.
#include "VelmoraOutside/platform/Bookmark.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

TEST(BookmarkTest, ResolvesToThePathExactlyAsItWasGiven) {
  TempHome folder(false);
  fs::create_directories(folder.path() + "/sub");
  for (const std::string& path : {folder.path(), folder.path() + "/.", folder.path() + "/sub/..",
                                  folder.path() + "/sub/", folder.path() + "/sub"}) {
    SCOPED_TRACE(path);
    const auto bookmark = Bookmark::make(path);
    ASSERT_TRUE(bookmark.has_value());
    const auto resolved = Bookmark::resolve(*bookmark);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path, path);
    EXPECT_FALSE(resolved->isStale);
  }
}

TEST(BookmarkTest, CannotBeMadeOfAMissingOrRelativePath) {
  TempHome folder(false);
  EXPECT_EQ(Bookmark::make(folder.path() + "/missing"), std::nullopt);
  EXPECT_EQ(Bookmark::make("relative/path"), std::nullopt);
  EXPECT_EQ(Bookmark::make("."), std::nullopt);
  EXPECT_EQ(Bookmark::make(""), std::nullopt);
}

TEST(BookmarkTest, IsStaleWhenThePathNowNamesAnotherFolder) {
  TempHome folder(false);
  const std::string path = folder.path() + "/home";
  fs::create_directories(path);
  const auto bookmark = Bookmark::make(path);
  ASSERT_TRUE(bookmark.has_value());
  // The old folder stays alive elsewhere, so the new one cannot reuse its inode.
  fs::rename(path, folder.path() + "/moved");
  fs::create_directories(path);

  const auto resolved = Bookmark::resolve(*bookmark);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->path, path);
  EXPECT_TRUE(resolved->isStale);
  // A fresh bookmark of the same path is not.
  const auto fresh = Bookmark::make(path);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *bookmark);
  EXPECT_FALSE(Bookmark::resolve(*fresh)->isStale);
}

TEST(BookmarkTest, DoesNotResolveWhenThePathIsGone) {
  TempHome folder(false);
  const std::string path = folder.path() + "/home";
  fs::create_directories(path);
  const auto bookmark = Bookmark::make(path);
  ASSERT_TRUE(bookmark.has_value());
  fs::remove(path);
  EXPECT_EQ(Bookmark::resolve(*bookmark), std::nullopt);
}

TEST(BookmarkTest, BytesThatAreNotOursDoNotResolve) {
  TempHome folder(false);
  const Bytes good = *Bookmark::make(folder.path());
  auto changed = [&](std::size_t index, std::uint8_t value) {
    Bytes bytes = good;
    bytes[index] = value;
    return bytes;
  };
  auto withPath = [&](std::string_view path) {
    Bytes bytes(good.begin(), good.begin() + 21);
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"nothing", {}},
      {"text", bytesOf("/home/me")},
      {"another magic", changed(0, 'X')},
      {"another version", changed(4, 2)},
      {"the header alone", Bytes(good.begin(), good.begin() + 21)},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 12)},
      {"a relative path", withPath("home/me")},
      {"a path with a NUL", withPath(folder.path() + std::string(1, '\0') + "x")},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(Bookmark::resolve(bytes), std::nullopt) << name;
  }
  ASSERT_TRUE(Bookmark::resolve(good).has_value());
}

TEST(BookmarkTest, AccessStartsForAFolderThatCanBeOpenedAndListed) {
  TempHome folder(false);
  folder.write("file.txt", "text");
  fs::create_directories(folder.path() + "/empty");
  EXPECT_TRUE(Bookmark::startAccessing(folder.path()));
  EXPECT_TRUE(Bookmark::startAccessing(folder.path() + "/empty"));
  EXPECT_FALSE(Bookmark::startAccessing(folder.path() + "/file.txt"));
  EXPECT_FALSE(Bookmark::startAccessing(folder.path() + "/missing"));
}

}  // namespace

}  // namespace velmora
