#include "VelmoraOutside/platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/IgnoringSigio.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

TEST(FileSystemTest, OpensAPathOnlyWhenNoComponentIsALink) {
  TempHome folder(false);
  const std::string f = folder.path();
  folder.write("real/file", "x");
  fs::create_symlink("real", f + "/link");
  fs::create_symlink("file", f + "/real/filelink");
  struct Case {
    std::string path;
    int flags;
    bool opens;
  };
  const Case cases[] = {
      {f + "/real/file", O_RDONLY, true},
      {f + "/real/file", O_PATH, true},
      {f + "/real", O_RDONLY | O_DIRECTORY, true},
      {"/", O_PATH | O_DIRECTORY, true},
      {f + "/link/file", O_RDONLY, false},      // a link on the way
      {f + "/real/filelink", O_RDONLY, false},  // a link at the end
      {f + "/real/filelink", O_PATH, false},
      {f + "/link", O_PATH | O_DIRECTORY, false},
      {f + "/real/missing", O_RDONLY, false},
      {f + "/real/file/x", O_RDONLY, false},
      {f + "/real/file", O_RDONLY | O_DIRECTORY, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(FileSystem::openNoLinks(c.path, c.flags)), c.opens) << c.path;
    EXPECT_EQ(static_cast<bool>(FileSystem::openNoLinksByStep(c.path, c.flags)), c.opens) << c.path;
  }
  UniqueFd opened = FileSystem::openNoLinks(f + "/real/file", O_RDONLY);
  ASSERT_TRUE(opened);
  EXPECT_EQ(::fcntl(opened.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(FileSystemTest, OpensOnlyARegularFileAndNeverWaits) {
  TempHome folder(false);
  const std::string f = folder.path();
  folder.write("real/file", "x");
  folder.write("real/leased", "x");
  ASSERT_EQ(::mkfifo((f + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("file", f + "/real/link");
  const std::pair<std::string, bool> cases[] = {
      {f + "/real/file", true},    {f + "/fifo", false},         {f + "/real", false},
      {f + "/real/link", false},   {f + "/real/missing", false}, {"/dev/null", false},
      {f + "/real/leased", false},  // opening it would wait until its lease were broken
  };
  IgnoringSigio ignoring;
  UniqueFd leased(::open((f + "/real/leased").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::fcntl(leased.get(), F_SETLEASE, F_WRLCK), 0);
  for (const auto& [path, opens] : cases) {
    const auto start = std::chrono::steady_clock::now();
    UniqueFd file = FileSystem::openRegularFile(path);
    EXPECT_EQ(static_cast<bool>(file), opens) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
    if (file) {
      EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);  // reads wait as usual
      EXPECT_EQ(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  ::fcntl(leased.get(), F_SETLEASE, F_UNLCK);
}

TEST(FileSystemTest, ReadsNoMoreThanThereIsWhateverTheLimit) {
  TempHome folder(false);
  folder.write("ten", "0123456789");
  UniqueFd file = FileSystem::openNoLinks(folder.path() + "/ten", O_RDONLY);
  ASSERT_TRUE(file);
  // A limit this size could never be held: only the ten bytes are.
  EXPECT_EQ(FileSystem::readUpTo(file.get(), std::int64_t{1} << 62), bytesOf("0123456789"));
  EXPECT_EQ(FileSystem::readUpTo(file.get(), 5), Bytes{});
  EXPECT_EQ(FileSystem::seekToEnd(file.get()), 10);
  ASSERT_TRUE(FileSystem::seekTo(file.get(), 7));
  EXPECT_EQ(FileSystem::readUpTo(file.get(), std::int64_t{1} << 62), bytesOf("789"));
}

TEST(FileSystemTest, ReadsAStreamWithoutASizeInChunksUpToTheLimit) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  const std::string sent(300000, 'p');
  std::thread writer([&, writeEnd = UniqueFd(ends[1])] {
    std::size_t done = 0;
    while (done < sent.size()) {
      const ssize_t n = ::write(writeEnd.get(), sent.data() + done, sent.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  EXPECT_FALSE(FileSystem::seekToEnd(readEnd.get()));
  const auto head = FileSystem::readUpTo(readEnd.get(), 100000);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 100000u);
  const auto rest = FileSystem::readUpTo(readEnd.get(), std::int64_t{1} << 62);
  writer.join();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 200000u);
}

TEST(FileSystemTest, ListsNamesAndExaminesEntriesInsideAnOpenFolder) {
  TempHome folder(false);
  folder.write("f/a", "abc");
  fs::create_directories(folder.path() + "/f/.hidden");
  fs::create_symlink("a", folder.path() + "/f/l");
  UniqueFd f = FileSystem::openNoLinks(folder.path() + "/f", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(f);
  auto names = FileSystem::namesIn(f.get());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "l"}));
  EXPECT_EQ(FileSystem::namesIn(f.get()), FileSystem::namesIn(f.get()));  // position untouched

  const auto a = FileSystem::factsOf(f.get(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 3);
  EXPECT_FALSE(a->isLink);
  EXPECT_FALSE(a->hasExecuteBit);
  const auto link = FileSystem::linkAt(f.get(), "l");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->facts.isLink);
  EXPECT_EQ(link->target, "a");
  EXPECT_FALSE(FileSystem::linkAt(f.get(), "a"));
  const auto self = FileSystem::factsOf(f.get(), "");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->isDirectory);
  EXPECT_TRUE(FileSystem::isExecutable(f.get(), "", false));
  EXPECT_TRUE(FileSystem::isExecutable(f.get(), ".hidden", false));
  EXPECT_FALSE(FileSystem::isExecutable(f.get(), "a", true));
  EXPECT_FALSE(FileSystem::factsOf(f.get(), "missing"));
}

}  // namespace

}  // namespace velmora
