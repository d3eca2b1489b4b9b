// The helper's second place: the socket in the Flatpak application's folder of the user's
// runtime folder ($XDG_RUNTIME_DIR/app/<app id>), served beside the container's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/TempHome.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHello = R"({"hello":{}})";
constexpr std::string_view kVersionReply = R"({"version":")" VELMORA_EXPECTED_VERSION R"("})";

// A runtime folder of the test's own, in which flatpak would make "app/<app id>".
struct RuntimeFolder {
  TempHome folder{/*withContainer=*/false};
  std::string appFolder() const {
    return folder.path() + "/app/" + std::string(VelmoraBuild::appBundleID);
  }
  std::string socketPath() const { return HelperWire::flatpakSocketPath(folder.path()); }
  std::string variable() const { return "XDG_RUNTIME_DIR=" + folder.path(); }
  void makeAppFolder() const {
    fs::create_directories(appFolder());
    fs::permissions(appFolder(), fs::perms::owner_all);
  }
};

TEST(HelperFlatpakPlacesTest, ServesBothPlacesWhoseFoldersExist) {
  TempHome home;
  RuntimeFolder runtime;
  runtime.makeAppFolder();
  HelperProcess helper(home, {runtime.variable()});
  ASSERT_TRUE(helper.waitUntilServing());
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));
  EXPECT_EQ(RawClient::exchange(runtime.socketPath(), kHello), kVersionReply);
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), kVersionReply);
  struct stat info {};
  ASSERT_EQ(::stat(runtime.socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(HelperFlatpakPlacesTest, ServesTheFlatpakAloneWhenThereIsNoContainer) {
  TempHome home(/*withContainer=*/false);
  RuntimeFolder runtime;
  runtime.makeAppFolder();
  HelperProcess helper(home, {runtime.variable()});
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));
  EXPECT_EQ(RawClient::exchange(runtime.socketPath(), kHello), kVersionReply);
  EXPECT_FALSE(fs::exists(fs::path(home.containerData()).parent_path()));
}

TEST(HelperFlatpakPlacesTest, ServesTheFlatpaksFolderThatAppearsLaterWithoutARestart) {
  TempHome home;
  RuntimeFolder runtime;
  HelperProcess helper(home, {runtime.variable()});
  ASSERT_TRUE(helper.waitUntilServing());
  // The helper never makes the application's folders itself.
  EXPECT_FALSE(fs::exists(runtime.folder.path() + "/app"));
  const int pid = helper.process().pid();
  runtime.makeAppFolder();  // as flatpak does at the application's first start
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));
  EXPECT_EQ(RawClient::exchange(runtime.socketPath(), kHello), kVersionReply);
  EXPECT_EQ(helper.process().pid(), pid);
  EXPECT_FALSE(helper.process().waitForExit(0).has_value());
}

TEST(HelperFlatpakPlacesTest, ServesTheContainersFolderThatAppearsLaterWithoutARestart) {
  // A helper started for the Flatpak before the application ever ran in its container: once the
  // container's folder is made, that place is served too, by the helper that owns the bus name.
  TempHome home(/*withContainer=*/false);
  RuntimeFolder runtime;
  runtime.makeAppFolder();
  HelperProcess helper(home, {runtime.variable()});
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));
  const int pid = helper.process().pid();
  fs::create_directories(home.containerData());
  ASSERT_TRUE(RawClient::waitUntilListening(home.socketPath()));
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), kVersionReply);
  EXPECT_EQ(helper.process().pid(), pid);
  EXPECT_FALSE(helper.process().waitForExit(0).has_value());
}

TEST(HelperFlatpakPlacesTest, AFlatpakFolderServedByAnotherHelperIsLeftToIt) {
  TempHome home;
  TempHome otherHome;
  RuntimeFolder runtime;
  runtime.makeAppFolder();
  HelperProcess first(otherHome, {runtime.variable()});
  ASSERT_TRUE(first.waitUntilServing());
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));
  struct stat before {};
  ASSERT_EQ(::stat(runtime.socketPath().c_str(), &before), 0);
  // A second helper (another container) serves its container and leaves the socket alone.
  HelperProcess second(home, {runtime.variable()});
  ASSERT_TRUE(second.waitUntilServing());
  struct stat after {};
  ASSERT_EQ(::stat(runtime.socketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // With nothing left for it, a helper exits 0.
  TempHome noContainer(/*withContainer=*/false);
  HelperProcess third(noContainer, {runtime.variable()});
  EXPECT_EQ(third.process().waitForExit(20), 0);
}

// With a quiet spell shorter than a run, a run in progress on one place keeps the helper serving
// the other; it ends once both are quiet, after the run's answer.
TEST(HelperFlatpakPlacesTest, TheHelperEndsOnlyWhenBothPlacesAreQuiet) {
  using namespace std::chrono_literals;
  TempHome home;
  RuntimeFolder runtime;
  runtime.makeAppFolder();
  home.write("bin/claude", "#!/bin/sh\nsleep 3\necho done\n");
  fs::permissions(home.path() + "/bin/claude", fs::perms::owner_all);
  HelperProcess helper(home, {runtime.variable(), "VELMORA_HELPER_QUIET_SECONDS=0.3"});
  ASSERT_TRUE(helper.waitUntilServing());
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));

  std::optional<HelperReply> reply;
  std::thread client([&] {
    HelperRun run;
    run.id = "long";
    run.executable = home.path() + "/bin/claude";
    run.timeout = 60;
    const auto payload = HelperRequest{HelperRequest::Run{run}}.encode();
    const auto frame = RawClient::exchange(runtime.socketPath(), *payload, 30);
    if (frame) reply = HelperReply::decode(*frame);
  });
  // Quiet spells pass on the container's socket while the run goes on in the Flatpak's.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), kVersionReply) << i;
  }
  client.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->error.has_value());
  EXPECT_EQ(reply->status, 0);
  ASSERT_TRUE(reply->data.has_value());
  EXPECT_EQ(textOf(*reply->data), "done\n");
  EXPECT_EQ(helper.process().waitForExit(20), 0);
  // Both places are free for the next helper.
  HelperProcess next(home, {runtime.variable()});
  ASSERT_TRUE(next.waitUntilServing());
  ASSERT_TRUE(RawClient::waitUntilListening(runtime.socketPath()));
  EXPECT_EQ(RawClient::exchange(runtime.socketPath(), kHello), kVersionReply);
}

TEST(HelperFlatpakPlacesTest, NoRuntimeFolderNoContainerExitsWithOne) {
  TempHome home(/*withContainer=*/false);
  RuntimeFolder runtime;
  HelperProcess helper(home, {runtime.variable()});
  EXPECT_EQ(helper.process().waitForExit(20), 1);
  EXPECT_FALSE(fs::exists(runtime.folder.path() + "/app"));
}

}  // namespace
}  // namespace velmora
