// The helper's server and dispatch over a real socket in a temporary container folder, served
// in this process (peer checks off; they have tests of their own).
#include "VelmoraOutside/helperside/HelperServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "VelmoraOutside/helperside/FrameBudget.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

class HelperServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inheritedFds_ = openDescriptors();
    socketPath_ = home_.containerData() + "/.velmora-helper.sock";
    server_ = std::make_unique<HelperServer>(socketPath_, "9.8.7", false, frameTimeLimit_);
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

  double frameTimeLimit_ = HelperServer::defaultFrameTimeLimit;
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
      {R"({"cancel":{"id":"never-started"}})", R"({"found":false})"},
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

TEST_F(HelperServerTest, ALargeReplyReachesAReaderThatTakesItInSmallPiecesWhole) {
  // A run whose output (5.4 MB of numbers) makes a reply many times what the socket holds, so
  // most of it is written each time the reader has made room; the reader takes 16 KiB at a time
  // with pauses.
  const fs::path tool = fs::path(home_.path()) / "tools" / "claude";
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << "#!/bin/sh\nexec seq 1 800000\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::string expected;
  for (int i = 1; i <= 800000; ++i)
    expected += std::to_string(i) + "\n";
  const std::string run = R"({"run":{"_0":{"id":"numbers","executable":")" + tool.string() +
                          R"(","arguments":[],"timeout":60}}})";
  UniqueFd fd = RawClient::connect(socketPath_, 60);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(HelperWire::write(bytesOf(run), fd.get()));
  Bytes frame;
  std::uint8_t piece[16384];
  for (int i = 0;; ++i) {
    const ssize_t n = ::recv(fd.get(), piece, sizeof piece, 0);
    if (n <= 0) break;
    frame.insert(frame.end(), piece, piece + n);
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(frame.size(), 4u);
  const std::uint32_t length = HelperWire::payloadLength({frame[0], frame[1], frame[2], frame[3]});
  ASSERT_EQ(frame.size(), 4u + length);
  const auto reply = HelperReply::decode(Bytes(frame.begin() + 4, frame.end()));
  ASSERT_TRUE(reply && reply->data) << textOf(frame).substr(0, 200);
  EXPECT_EQ(reply->status, 0);
  EXPECT_TRUE(textOf(*reply->data) == expected) << reply->data->size() << " bytes";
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

// ---- Time limits and memory of peers that are idle, slow or stalled -------------------------

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends what it can of `bytes` without waiting; the count sent.
std::size_t sendSome(int fd, const char* bytes, std::size_t size) {
  const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A frame header that declares `length` payload bytes.
std::string headerOf(std::uint32_t length) {
  const auto header = HelperWire::frameHeader(length);
  return std::string(header.begin(), header.end());
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
  return ProcessFacts::residentBytes(::getpid());
}

// A short time limit, so that the deadline of each connection comes within the test.
class HelperServerTimeLimitTest : public HelperServerTest {
 protected:
  static constexpr double kLimit = 1.5;
  HelperServerTimeLimitTest() { frameTimeLimit_ = kLimit; }

  // Waits until the helper closes `fd`, sending `trickle` (when not empty) one byte every 50 ms
  // meanwhile; the seconds from `start` until then, or a negative value after 20 seconds.
  static double secondsUntilClosed(int fd, Clock::time_point start, std::string_view trickle) {
    std::size_t sent = 0;
    while (secondsSince(start) < 20) {
      if (sent < trickle.size()) sent += sendSome(fd, trickle.data() + sent, 1);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return secondsSince(start);
      }
    }
    return -1;
  }
};

TEST_F(HelperServerTimeLimitTest, PeersThatDoNotDeliverTheirFrameInTimeAreClosed) {
  const std::string hello = R"({"hello":{}})";
  const std::string frame = headerOf(static_cast<std::uint32_t>(hello.size())) + hello;
  struct Case {
    const char* what;
    std::string sentAtOnce;
    std::string trickled;  // one byte every 50 ms: the frame would be whole after the limit
  };
  const Case cases[] = {
      {"idle from the start", "", ""},
      {"half a length", frame.substr(0, 2), ""},
      {"a length and part of the payload", frame.substr(0, 7), ""},
      {"a large length and a little payload", headerOf(HelperWire::maxPayload) + "{\"hel", ""},
      {"a steady trickle too slow to finish in time", headerOf(200) + std::string(10, ' '),
       std::string(190, ' ')},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(fd) << c.what;
    ASSERT_EQ(sendSome(fd.get(), c.sentAtOnce.data(), c.sentAtOnce.size()), c.sentAtOnce.size());
    const double closedAfter = secondsUntilClosed(fd.get(), start, c.trickled);
    EXPECT_GE(closedAfter, kLimit - 0.1) << c.what;
    EXPECT_LT(closedAfter, kLimit + 5) << c.what;
    EXPECT_GT(closedAfter, 0) << c.what << ": never closed";
  }
  // A peer that finishes its frame within the limit, in pieces, is answered.
  UniqueFd fd = RawClient::connect(socketPath_);
  ASSERT_TRUE(fd);
  for (char byte : frame) {
    ASSERT_EQ(sendSome(fd.get(), &byte, 1), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto reply = HelperWire::read(fd.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(textOf(*reply), R"({"version":"9.8.7"})");
}

TEST_F(HelperServerTimeLimitTest, PeerThatDoesNotTakeItsReplyIsClosed) {
  // A tool whose output (4 MB, more than the socket holds) makes a reply the peer never reads.
  const fs::path tool = fs::path(home_.path()) / "tools" / "claude";
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << "#!/bin/sh\nhead -c 4000000 /dev/zero\n";
  fs::permissions(tool, fs::perms::owner_all);
  const std::string run = R"({"run":{"_0":{"id":"big","executable":")" + tool.string() +
                          R"(","arguments":[],"timeout":30}}})";
  UniqueFd fd = RawClient::connect(socketPath_);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(HelperWire::write(bytesOf(run), fd.get()));
  // The reply starts to arrive once the tool has run; from then on the peer has the limit.
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kLimit + 0.5));
  // What was written before the deadline is there, then the end (not a receive timeout).
  std::size_t received = 0;
  ssize_t n = 0;
  int error = 0;
  do {
    char buffer[65536];
    n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    error = errno;
    if (n > 0) received += static_cast<std::size_t>(n);
  } while (n > 0);
  EXPECT_TRUE(n == 0 || (error != EAGAIN && error != EWOULDBLOCK)) << "still open";
  EXPECT_LT(secondsSince(start), kLimit + 5);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 4000000u);  // not the whole reply
}

TEST_F(HelperServerTimeLimitTest, SlowDeclarersOfLargeFramesHoldLittleMemory) {
  constexpr int kPeers = 50;
  const std::size_t before = residentBytes();
  std::vector<UniqueFd> peers;
  const std::string opening = headerOf(HelperWire::maxPayload) + std::string(100 * 1024, ' ');
  for (int i = 0; i < kPeers; ++i) {
    UniqueFd fd = RawClient::connect(socketPath_);
    ASSERT_TRUE(fd) << i;
    sendSome(fd.get(), opening.data(), opening.size());
    peers.push_back(std::move(fd));
  }
  // While they trickle on, others are answered promptly and the memory stays small.
  double slowest = 0;
  std::size_t peak = 0;
  const std::string trickle(1024, ' ');
  for (int round = 0; round < 8; ++round) {
    for (auto& fd : peers)
      sendSome(fd.get(), trickle.data(), trickle.size());
    const auto start = Clock::now();
    EXPECT_EQ(ask(R"({"hello":{}})"), R"({"version":"9.8.7"})");
    slowest = std::max(slowest, secondsSince(start));
    peak = std::max(peak, residentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(slowest, 1.0);
  EXPECT_LT(peak, before + 64 * 1024 * 1024)
      << "resident " << before / 1048576 << " MiB before, at most " << peak / 1048576
      << " MiB with " << kPeers << " slow peers";
  EXPECT_LE(FrameBudget::taken(), FrameBudget::limit);
  // Their time runs out: every one of them is closed.
  for (auto& fd : peers)
    EXPECT_GT(secondsUntilClosed(fd.get(), Clock::now(), ""), 0);
}

// Frames that need more than the budget holds wait for room instead of taking more memory, and
// go on when it frees.
TEST_F(HelperServerTest, LargeFramesBeyondTheBudgetWaitForRoom) {
  Bytes large = bytesOf(R"({"hello":{},"pad":")");
  large.resize(HelperWire::maxPayload - 2, 'x');
  large.push_back('"');
  large.push_back('}');
  const std::string frame = headerOf(HelperWire::maxPayload) + std::string(textOf(large));
  const std::size_t held = frame.size() - 1024;  // all but the last 1 KiB

  // Two peers take the whole budget between them.
  UniqueFd first = RawClient::connect(socketPath_, 60), second = RawClient::connect(socketPath_);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(::send(first.get(), frame.data(), held, MSG_NOSIGNAL), static_cast<ssize_t>(held));
  ASSERT_EQ(::send(second.get(), frame.data(), held, MSG_NOSIGNAL), static_cast<ssize_t>(held));

  // A third is not read beyond its first bytes: its sender backs up.
  UniqueFd third = RawClient::connect(socketPath_, 60);
  ASSERT_TRUE(third);
  std::atomic<std::size_t> thirdSent{0};
  std::thread thirdSender([&] {
    while (thirdSent < frame.size()) {
      const std::size_t piece = std::min<std::size_t>(64 * 1024, frame.size() - thirdSent);
      const ssize_t n = ::send(third.get(), frame.data() + thirdSent, piece, MSG_NOSIGNAL);
      if (n <= 0) return;
      thirdSent += static_cast<std::size_t>(n);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(thirdSent.load(), 4u * 1024 * 1024);
  EXPECT_LE(FrameBudget::taken(), FrameBudget::limit);
  EXPECT_EQ(ask(R"({"hello":{}})"), R"({"version":"9.8.7"})");  // small frames go on

  // The first finishes and is answered; the third then has room, finishes and is answered too.
  ASSERT_EQ(::send(first.get(), frame.data() + held, frame.size() - held, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - held));
  auto firstReply = HelperWire::read(first.get());
  ASSERT_TRUE(firstReply);
  EXPECT_EQ(textOf(*firstReply), R"({"version":"9.8.7"})");
  thirdSender.join();
  EXPECT_EQ(thirdSent.load(), frame.size());
  auto thirdReply = HelperWire::read(third.get());
  ASSERT_TRUE(thirdReply);
  EXPECT_EQ(textOf(*thirdReply), R"({"version":"9.8.7"})");

  // The second gives up: all of the budget comes back.
  second.reset();
  for (int i = 0; i < 200 && FrameBudget::taken() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(FrameBudget::taken(), 0u);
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

}  // namespace velmora
