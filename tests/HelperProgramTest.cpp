// The helper program itself, started for a temporary real home.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "VelmoraOutside/HelperWire.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/TempHome.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHello = R"({"hello":{}})";

TEST(HelperProgramTest, AnswersHelloWithItsBundleVersion) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
}

TEST(HelperProgramTest, MissingContainerFolderExitsWithOneAndCreatesNoSocket) {
  TempHome home(/*withContainer=*/false);
  HelperProcess helper(home);
  EXPECT_EQ(helper.process().waitForExit(20), 1);
  EXPECT_FALSE(fs::exists(fs::path(home.containerData()).parent_path()));
}

TEST(HelperProgramTest, ReplacesAStaleSocketWithOneOfModeOwnerOnly) {
  TempHome home;
  {
    // A socket file left behind by an earlier run: bound, then abandoned.
    auto address = HelperWire::address(home.socketPath());
    ASSERT_TRUE(address);
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address),
              0);
    ::chmod(home.socketPath().c_str(), 0777);
  }
  ASSERT_TRUE(fs::exists(home.socketPath()));
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  struct stat info {};
  ASSERT_EQ(::stat(home.socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(HelperProgramTest, SecondInstanceExitsZeroAndLeavesTheFirstServing) {
  TempHome home;
  HelperProcess first(home);
  ASSERT_TRUE(first.waitUntilServing());
  struct stat before {};
  ASSERT_EQ(::stat(home.socketPath().c_str(), &before), 0);

  HelperProcess second(home);
  EXPECT_EQ(second.process().waitForExit(20), 0);

  struct stat after {};
  ASSERT_EQ(::stat(home.socketPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the first helper's socket was left alone
  EXPECT_TRUE(first.process().running());
  EXPECT_TRUE(RawClient::exchange(home.socketPath(), kHello).has_value());
}

TEST(HelperProgramTest, BundleWithoutAVersionStringAnswersZero) {
  const std::pair<const char*, const char*> infoLists[] = {
      {"no key", "<dict><key>CFBundleName</key><string>x</string></dict>"},
      {"not a string", "<dict><key>CFBundleShortVersionString</key><integer>3</integer></dict>"},
      {"not a property list", "garbage"},
  };
  for (const auto& [what, dict] : infoLists) {
    SCOPED_TRACE(what);
    TempHome home;
    // A copy of the helper in a bundle of its own, beside the home.
    const fs::path bundle = home.path() + "-bundle/Other.app/Contents";
    fs::create_directories(bundle / "MacOS");
    fs::copy_file(VELMORA_HELPER_PROGRAM, bundle / "MacOS" / "velmora-helper");
    std::ofstream(bundle / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" << dict << "</plist>";
    {
      HelperProcess helper(home, {}, std::nullopt, (bundle / "MacOS" / "velmora-helper").string());
      ASSERT_TRUE(helper.waitUntilServing());
      EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), R"({"version":"0"})");
    }
    fs::remove_all(home.path() + "-bundle");
  }
}

}  // namespace
