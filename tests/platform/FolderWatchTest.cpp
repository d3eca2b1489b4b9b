/*
 * Checks a blocking wait for a folder: it succeeds for one already there, refuses a path that is
 * not absolute, and otherwise lasts until a directory stands at the path. The last test runs the
 * wait on a second thread while its own thread changes the tree under a fresh temporary folder.
 * Its cases share one order: start the wait, see it pending after 100 ms, make the folder, collect
 * the result.
 */
#include "VelmoraOutside/platform/FolderWatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/TempHome.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FolderWatchTest, AnExistingFolderNeedsNoWait) {
  TempHome folder(/*withContainer=*/false);
  EXPECT_TRUE(FolderWatch::waitUntilExists(folder.path()));
}

TEST(FolderWatchTest, RefusesARelativePath) {
  EXPECT_FALSE(FolderWatch::waitUntilExists("relative/folder"));
  EXPECT_FALSE(FolderWatch::waitUntilExists(""));
}

// The ways a folder comes to be at the watched path: its parents made one by one, or moved
// there whole; a file at the path and a folder beside it are no answer.
TEST(FolderWatchTest, ReturnsOnceTheFolderAppearsHoweverItComes) {
  struct Case {
    const char* what;
    // Runs while the wait is pending and must leave a directory at `target`. A plain function
    // pointer is enough because the lambdas capture nothing.
    void (*make)(const std::string& root, const std::string& target);
  };
  const Case cases[] = {
      {"made with its parents one by one",
       [](const std::string& root, const std::string& target) {
         fs::create_directory(root + "/app");
         std::this_thread::sleep_for(50ms);
         fs::create_directory(target);
       }},
      {"moved into place",
       [](const std::string& root, const std::string& target) {
         // The folder is made under its final name elsewhere, so the rename brings it to `target`
         // in one step.
         fs::create_directories(root + "/elsewhere/dev.velmora.app");
         fs::create_directory(root + "/app");
         fs::rename(root + "/elsewhere/dev.velmora.app", target);
       }},
      {"after a file at its path and a folder beside it",
       [](const std::string& root, const std::string& target) {
         fs::create_directory(root + "/app");
         std::FILE* file = std::fopen(target.c_str(), "w");
         if (file != nullptr) std::fclose(file);
         fs::create_directory(root + "/app/other");
         std::this_thread::sleep_for(50ms);
         // The file holds the very name the folder needs, so it has to go first.
         fs::remove(target);
         fs::create_directory(target);
       }},
  };
  for (const Case& c : cases) {
    TempHome root(/*withContainer=*/false);
    const std::string target = root.path() + "/app/dev.velmora.app";
    // The lambda borrows `target`. `waited` is declared after it and, coming from std::async,
    // joins its thread when destroyed, so the string outlives the call.
    auto waited =
        std::async(std::launch::async, [&] { return FolderWatch::waitUntilExists(target); });
    // Still waiting while nothing is there.
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << c.what;
    c.make(root.path(), target);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << c.what;
    EXPECT_TRUE(waited.get()) << c.what;
    EXPECT_TRUE(fs::is_directory(target)) << c.what;
  }
}

}  // namespace
}  // namespace velmora
