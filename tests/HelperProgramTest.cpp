// The helper program itself, started for a temporary real home.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "VelmoraOutside/HelperWire.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHello = R"({"hello":{}})";

TEST(HelperProgramTest, AnswersHelloWithItsBundleVersion) {
  TempHome home;
  // The socket is placed under the user database's home, whatever $HOME says.
  HelperProcess helper(home, {"HOME=/nonexistent-velmora-home"});
  ASSERT_TRUE(helper.waitUntilServing());
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
}

TEST(HelperProgramTest, AcceptsOnAThreadNamedVelmoraHelper) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  std::vector<std::string> names;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(helper.process().pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "Velmora Helper"), 1);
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

TEST(HelperProgramTest, HoldsItsApplicationIdOnTheSessionBusAndShares) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string busVariable = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();

  TempHome home;
  HelperProcess helper(home, {busVariable});
  ASSERT_TRUE(helper.waitUntilServing());
  EXPECT_TRUE(bus.nameHasOwner(std::string(HelperWire::helperBundleID)));

  // A helper for another user's home on the same bus (the id is taken) serves all the same.
  TempHome otherHome;
  HelperProcess other(otherHome, {busVariable});
  ASSERT_TRUE(other.waitUntilServing());
  EXPECT_TRUE(RawClient::exchange(home.socketPath(), kHello).has_value());
}

TEST(HelperProgramTest, KeepsServingAfterRunningOutOfDescriptors) {
  TempHome home;
  HelperProcess helper(home, {}, /*maxOpenFiles=*/40);
  ASSERT_TRUE(helper.waitUntilServing());

  // Idle connections until the helper can accept no more (and its backlog is full).
  std::vector<UniqueFd> idle;
  auto address = HelperWire::address(home.socketPath());
  ASSERT_TRUE(address);
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      break;  // the backlog is full: the helper has stopped accepting
    }
    idle.push_back(std::move(fd));
  }
  ASSERT_LT(idle.size(), 200u) << "the descriptor limit was never reached";

  // While out of descriptors the accept loop waits instead of spinning.
  const double before = processorSeconds(helper.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(processorSeconds(helper.process().pid()) - before, 0.5);

  idle.clear();  // the helper's connections end and give their descriptors back
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
  EXPECT_TRUE(helper.process().running());
}

}  // namespace
