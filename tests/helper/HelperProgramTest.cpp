// The helper program itself, started for a temporary real home.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "support/HelperProcess.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"

namespace velmora {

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
    auto address = LocalSocket::address(home.socketPath());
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
      {"a folder in the list's place", nullptr},
  };
  for (const auto& [what, dict] : infoLists) {
    SCOPED_TRACE(what);
    TempHome home;
    // A copy of the helper in a bundle of its own, beside the home.
    const fs::path bundle = home.path() + "-bundle/Other.app/Contents";
    fs::create_directories(bundle / "MacOS");
    fs::copy_file(VELMORA_HELPER_PROGRAM, bundle / "MacOS" / "velmora-helper");
    if (dict == nullptr) {
      fs::create_directory(bundle / "Info.plist");
    } else {
      std::ofstream(bundle / "Info.plist")
          << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" << dict << "</plist>";
    }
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
  EXPECT_TRUE(bus.waitUntilOwned(std::string(VelmoraBuild::helperBundleID)));

  // A helper for another user's home on the same bus (the id is taken) serves all the same.
  TempHome otherHome;
  HelperProcess other(otherHome, {busVariable});
  ASSERT_TRUE(other.waitUntilServing());
  EXPECT_TRUE(RawClient::exchange(home.socketPath(), kHello).has_value());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Up to `count` connections to `path` that send nothing (the helper may close some of them at
// once). Tries again while the helper keeps taking connections; stops when it has taken none for
// a second (its backlog stays full).
std::vector<UniqueFd> idleConnections(const std::string& path, std::size_t count) {
  std::vector<UniqueFd> idle;
  auto address = LocalSocket::address(path);
  auto lastTaken = std::chrono::steady_clock::now();
  while (address && idle.size() < count && secondsSince(lastTaken) < 1) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      idle.push_back(std::move(fd));
      lastTaken = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return idle;
}

// How many descriptors the helper holds while it serves nobody. Taken before it has served
// anyone: its event machinery is made when it starts, not by its first connections, which may
// arrive when it has no descriptor left.
int idleDescriptors(HelperProcess& helper) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return ProcessFacts::openDescriptors(helper.process().pid());
}

// Waits up to `seconds` until the process holds no more than `count` descriptors.
bool descriptorsComeBackTo(pid_t pid, int count, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (ProcessFacts::openDescriptors(pid) > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(HelperProgramTest, KeepsServingAfterRunningOutOfDescriptors) {
  TempHome home;
  HelperProcess helper(home, {}, /*maxOpenFiles=*/40);
  ASSERT_TRUE(helper.waitUntilServing());
  const pid_t pid = helper.process().pid();
  const int baseline = idleDescriptors(helper);

  // Idle connections until the helper can accept no more and its backlog is full.
  std::vector<UniqueFd> idle = idleConnections(home.socketPath(), 200);
  ASSERT_GE(ProcessFacts::openDescriptors(pid), 36) << "the descriptor limit was never reached";

  // While out of descriptors the accept loop waits instead of spinning.
  const double before = processorSeconds(helper.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(processorSeconds(helper.process().pid()) - before, 0.5);

  idle.clear();  // the helper's connections end and give their descriptors back
  EXPECT_TRUE(descriptorsComeBackTo(pid, baseline))
      << ProcessFacts::openDescriptors(pid) << " open, " << baseline << " before";
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
  EXPECT_TRUE(helper.process().running());
}

// Idle peers cannot keep the helper from others for longer than the time a peer has to send
// its request: a flood of them, far more than its descriptors, is closed at that time and the
// helper answers again. (About half a minute.)
TEST(HelperProgramTest, IdleFloodBeyondTheDescriptorLimitIsClosedInTime) {
  TempHome home;
  HelperProcess helper(home, {}, /*maxOpenFiles=*/1024);
  ASSERT_TRUE(helper.waitUntilServing());
  const pid_t pid = helper.process().pid();
  const int baseline = idleDescriptors(helper);

  const auto start = std::chrono::steady_clock::now();
  std::vector<UniqueFd> idle = idleConnections(home.socketPath(), 2000);
  ASSERT_GE(ProcessFacts::openDescriptors(pid), 1000) << "the descriptor limit was never reached";

  // Ask until answered; each try waits at most 2 s to connect and 2 s for the reply.
  constexpr double kSlack = 15;
  const double limit = HelperServer::defaultFrameTimeLimit + kSlack;
  auto address = LocalSocket::address(home.socketPath());
  ASSERT_TRUE(address);
  std::optional<double> answeredAfter;
  while (!answeredAfter && secondsSince(start) < limit) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval wait{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        !HelperWire::write(bytesOf(kHello), fd.get())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (auto reply = HelperWire::read(fd.get())) {
      EXPECT_EQ(textOf(*reply), R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
      answeredAfter = secondsSince(start);
    }
  }
  ASSERT_TRUE(answeredAfter) << "no answer within " << limit << " s";
  EXPECT_LT(*answeredAfter, limit);

  idle.clear();
  EXPECT_TRUE(descriptorsComeBackTo(pid, baseline))
      << ProcessFacts::openDescriptors(pid) << " open, " << baseline << " before";
}

// A client process killed at each step of an exchange: the helper closes its side, keeps serving,
// and holds no more descriptors than before.
TEST(HelperProgramTest, ClientKilledAtAnyStepOfAnExchangeLeavesNothingBehind) {
  TempHome home;
  // A file whose reply is far larger than what the socket holds, so that the helper is still
  // writing it when the client dies.
  home.write("large.bin", std::string(16 * 1024 * 1024, 'v'));
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  const pid_t pid = helper.process().pid();
  const int baseline = idleDescriptors(helper);

  const auto frameOf = [](std::string_view json) {
    const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(json.size()));
    return std::string(header.begin(), header.end()) + std::string(json);
  };
  const std::string hello = frameOf(kHello);
  const std::string read = frameOf(R"({"read":{"path":")" + home.path() +
                                   R"(/large.bin","limit":16777216,"tail":false}})");
  struct Step {
    const char* what;
    std::string sent;
    bool waitsForReply;  // killed once the reply has begun to arrive
  };
  const Step steps[] = {
      {"after connecting", "", false},
      {"inside the length", hello.substr(0, 2), false},
      {"after the length", hello.substr(0, 4), false},
      {"inside the payload", hello.substr(0, 9), false},
      {"after the whole request, before reading the reply", hello, false},
      {"while a large reply is being written", read, true},
  };
  auto address = LocalSocket::address(home.socketPath());
  ASSERT_TRUE(address);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (int round = 0; round < 3; ++round) {
      int ready[2];
      ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Only system calls from here on: this process was forked from a threaded one.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
            ::send(fd, step.sent.data(), step.sent.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(step.sent.size())) {
          ::_exit(1);
        }
        if (step.waitsForReply) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20000) != 1) ::_exit(1);
        }
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        for (;;)
          ::pause();
      }
      ::close(ready[1]);
      pollfd p{ready[0], POLLIN, 0};
      char byte = 0;
      const bool childReady = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
      ::close(ready[0]);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(childReady);

      EXPECT_TRUE(descriptorsComeBackTo(pid, baseline))
          << ProcessFacts::openDescriptors(pid) << " open, " << baseline << " before";
      EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
                R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
    }
  }
  EXPECT_TRUE(helper.process().running());
}

// Large frames leave no large buffers behind: neither the pool threads' JSON readers nor the
// frames themselves keep memory once their connections are done.
TEST(HelperProgramTest, GivesBackTheMemoryOfLargeFrames) {
  TempHome home;
  // An instrumented helper's allocator is told to give freed memory back at once as well.
  HelperProcess helper(home, {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:"
                              "quarantine_size_mb=0:release_to_os_interval_ms=0"});
  ASSERT_TRUE(helper.waitUntilServing());
  const pid_t pid = helper.process().pid();
  const std::size_t before = ProcessFacts::residentBytes(pid);
  ASSERT_GT(before, 0u);

  // 64 MiB payloads, half of them not JSON (refused), half a valid `hello` with a long member.
  const std::size_t size = HelperWire::maxPayload;
  const Bytes refused(size, 'x');
  Bytes valid = bytesOf(R"({"hello":{},"pad":")");
  valid.resize(size - 2, 'x');
  valid.push_back('"');
  valid.push_back('}');
  // Two clients at once (as many as the frame budget holds), so that the frames are read and
  // decoded on several pool threads.
  std::atomic<int> answered{0}, closed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto reply = RawClient::exchange(home.socketPath(), i % 2 == 0 ? refused : valid, 60);
        ++(reply ? answered : closed);
      }
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(closed, 4);

  const std::size_t after = ProcessFacts::residentBytes(pid);
  EXPECT_LT(after, before + 48 * 1024 * 1024)
      << "resident " << before / 1048576 << " MiB before, " << after / 1048576 << " MiB after";
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
}

}  // namespace

}  // namespace velmora
