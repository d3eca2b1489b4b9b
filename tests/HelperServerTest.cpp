// The helper's server and dispatch over a real socket in a temporary container folder, served
// in this process (peer checks off; they have tests of their own).
#include "VelmoraOutside/HelperServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "VelmoraOutside/HelperWire.h"
#include "support/RawClient.h"
#include "support/TempHome.h"

namespace fs = std::filesystem;

namespace {

class HelperServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inheritedFds_ = openDescriptors();
    socketPath_ = home_.containerData() + "/.velmora-helper.sock";
    server_ = std::make_unique<HelperServer>(socketPath_, "9.8.7", false);
    ASSERT_TRUE(server_->start());
  }

  std::optional<std::string> ask(std::string_view json) {
    return RawClient::exchange(socketPath_, json);
  }

  static std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      fds.insert(std::stoi(entry.path().filename()));
    }
    return fds;
  }

  std::set<int> inheritedFds_;  // open before the server started: not its own
  TempHome home_;
  std::string socketPath_;
  // Never destroyed before the process ends would be the helper's way; here the accept thread
  // holds what it needs by value, so the object may go.
  std::unique_ptr<HelperServer> server_;
};

TEST_F(HelperServerTest, AnswersEachRequestKindPerTheDispatchTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"hello":{}})", R"({"version":"9.8.7"})"},
      {R"({"hello":{"x":1},"extra":true})", R"({"version":"9.8.7"})"},
      {R"({"cancel":{"id":"never-started"}})", "{}"},
      {R"({"run":{"_0":{"id":"a","executable":"/nowhere/python3","arguments":[],"timeout":5}}})",
       R"({"error":"not run"})"},
      {R"({"read":{"path":"/etc/hostname","limit":10,"tail":false}})", R"({"error":"not read"})"},
      {R"({"list":{"path":"/etc"}})", R"({"error":"not listed"})"},
      {R"({"stat":{"path":"/nowhere/at/all"}})", R"({"error":"missing"})"},
  };
  for (const auto& [request, reply] : cases) {
    EXPECT_EQ(ask(request), reply) << request;
  }
}

TEST_F(HelperServerTest, BadFramesAndRequestsAreClosedWithoutAReply) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty payload", std::string("\0\0\0\0", 4)},
      {"not JSON", std::string("\0\0\0\x05"
                               "hello",
                               9)},
      {"unknown request kind", std::string("\0\0\0\x10"
                                           R"({"delete":{"a":1}})",
                                           20)},
      {"two kinds", std::string("\0\0\0\x18"
                                R"({"hello":{},"list":{}}  )",
                                28)},
      {"length above the bound", std::string("\x04\x00\x00\x01", 4)},
      {"half a length then close", std::string("\0\0", 2)},
  };
  for (const auto& [what, bytes] : cases) {
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(fd) << what;
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(RawClient::closedWithoutReply(fd.get())) << what;
  }
  EXPECT_EQ(ask(R"({"hello":{}})"), R"({"version":"9.8.7"})");
}

TEST_F(HelperServerTest, PeerThatClosesEarlyDoesNotDisturbTheNext) {
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(fd);
  }
  // A peer that sends a request and goes away before the reply.
  {
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(HelperWire::write(bytesOf(R"({"hello":{}})"), fd.get()));
  }
  EXPECT_EQ(ask(R"({"hello":{}})"), R"({"version":"9.8.7"})");
}

TEST_F(HelperServerTest, IdleAndStalledConnectionsDoNotDelayOthers) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(fd) << i;
    // A third send nothing, a third half a length, a third a length and part of the payload.
    if (i % 3 == 1) ::send(fd.get(), "\0\0", 2, MSG_NOSIGNAL);
    if (i % 3 == 2) ::send(fd.get(), "\0\0\0\x20{\"he", 8, MSG_NOSIGNAL);
    idle.push_back(std::move(fd));
  }
  // Each of these would wait forever if an idle connection held a thread it needed.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(RawClient::exchange(socketPath_, std::string_view(R"({"hello":{}})"), 3),
              R"({"version":"9.8.7"})");
  }
}

TEST_F(HelperServerTest, RequestArrivingInPiecesWithPausesIsAnswered) {
  const std::string frame = std::string("\0\0\0\x0c", 4) + R"({"hello":{}})";
  for (std::size_t split : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{9}}) {
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(fd);
    if (split > 0) ::send(fd.get(), frame.data(), split, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::send(fd.get(), frame.data() + split, frame.size() - split, MSG_NOSIGNAL);
    auto reply = HelperWire::read(fd.get());
    ASSERT_TRUE(reply) << split;
    EXPECT_EQ(textOf(*reply), R"({"version":"9.8.7"})");
  }
}

TEST_F(HelperServerTest, ServesConcurrentConnections) {
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (ask(R"({"hello":{}})") == R"({"version":"9.8.7"})") ++answered;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(answered, kThreads * kEach);
}

TEST_F(HelperServerTest, SocketIsOwnerOnlyAndDescriptorsAreCloseOnExec) {
  struct stat info {};
  ASSERT_EQ(::stat(socketPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Serve a few connections, some left open, so that accepted descriptors exist too.
  UniqueFd open = RawClient::connect(socketPath_);
  ASSERT_EQ(ask(R"({"hello":{}})"), R"({"version":"9.8.7"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int checked = 0;
  for (int fd : openDescriptors()) {
    if (inheritedFds_.count(fd) > 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed by now
    ++checked;
    std::error_code ignored;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string();
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " -> " << target;
  }
  EXPECT_GE(checked, 2);  // at least the listener and the accepted connection
}

TEST(HelperServerStartTest, FailsWithoutLeavingAnythingBehind) {
  TempHome home;
  const std::string missingFolder = home.path() + "/missing/.velmora-helper.sock";
  EXPECT_FALSE(HelperServer(missingFolder, "1", false).start());
  EXPECT_FALSE(fs::exists(home.path() + "/missing"));

  const std::string tooLong = home.path() + "/" + std::string(120, 'x');
  EXPECT_FALSE(HelperServer(tooLong, "1", false).start());
  EXPECT_FALSE(fs::exists(tooLong));
}

}  // namespace
