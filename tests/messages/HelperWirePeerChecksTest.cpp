// The two peer checks on real connections: peers forked from this (signed) test program,
// copies of the signed test client, peers of another user, peers that end during the check.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/PeerCheck.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A listening socket in the abstract namespace (no file, no permissions to arrange).
class Listener {
 public:
  Listener() {
    static std::atomic<int> counter{0};
    const std::string name =
        "velmora-peer-checks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    address_.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address_.sun_path + 1);
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address_), length_) != 0 ||
        ::listen(fd_.get(), 16) != 0) {
      ADD_FAILURE() << "listen";
    }
  }
  // Connects from the calling process (a forked child); the descriptor is inherited by exec.
  int connectFromChild() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), length_) != 0) ::_exit(120);
    return fd;
  }
  UniqueFd accept() const { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// A child process connected to a Listener; killed and reaped when it goes away.
class Peer {
 public:
  // Forks; the child runs `beforeConnect`, connects, runs `afterConnect`, then waits to be
  // killed.
  Peer(const Listener& listener, const std::function<void()>& beforeConnect,
       const std::function<void(int)>& afterConnect) {
    pid_ = ::fork();
    if (pid_ == 0) {
      beforeConnect();
      const int fd = listener.connectFromChild();
      afterConnect(fd);
      for (;;)
        ::pause();
    }
    connection_ = listener.accept();
  }
  explicit Peer(const Listener& listener)
      : Peer(
            listener, [] {}, [](int) {}) {}
  ~Peer() { end(); }

  int connection() const { return connection_.get(); }
  pid_t pid() const { return pid_; }
  void kill() const { ::kill(pid_, SIGKILL); }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  UniqueFd connection_;
};

// Waits until the process runs `program` (after an exec).
bool waitUntilRunning(pid_t pid, const std::string& program) {
  for (int i = 0; i < 2000; ++i) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the process's environment has something in it.
bool waitUntilItsEnvironmentIsInPlace(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
    if (environment.peek() != std::ifstream::traits_type::eof()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int openDescriptorCount() {
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(HelperWirePeerChecksTest, PeerOfThisUserIsTheSameUser) {
  Listener listener;
  Peer peer(listener);
  EXPECT_TRUE(PeerUser::isSameUser(peer.connection()));
}

TEST(HelperWirePeerChecksTest, PeerSwitchedToAnotherUserIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a peer to another user needs root";
  Listener listener;
  Peer peer(
      listener,
      [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(121);
      },
      [](int) {});
  ASSERT_TRUE(peer.connection() >= 0);
  EXPECT_FALSE(PeerUser::isSameUser(peer.connection()));
}

TEST(HelperWirePeerChecksTest, DescriptorsThatAreNoConnectedSocketGiveFalse) {
  TempHome folder(false);
  int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(closed);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd reading(pipeEnds[0]), writing(pipeEnds[1]);
  UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Listener listener;
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = *LocalSocket::address(folder.path() + "/listening.sock");
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {{"no descriptor", -1},
                        {"closed", closed},
                        {"a pipe", reading.get()},
                        {"a file", file.get()},
                        {"unconnected", unconnected.get()},
                        {"listening", listening.get()}};
  for (const auto& c : cases) {
    EXPECT_FALSE(PeerUser::isSameUser(c.fd)) << c.what;
    EXPECT_FALSE(PeerCheck::isTrustedNow(c.fd)) << c.what;
  }
}

TEST(HelperWirePeerChecksTest, ThisSignedProgramIsTrusted) {
  // This test program is signed by the build's team after linking.
  Listener listener;
  Peer peer(listener);
  EXPECT_TRUE(PeerCheck::isTrustedNow(peer.connection()));
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd one(ends[0]), other(ends[1]);
  EXPECT_TRUE(PeerCheck::isTrustedNow(one.get()));
}

TEST(HelperWirePeerChecksTest, JudgesTheProgramThePeerRunsWhenChecked) {
  // A process that connects and then runs another program is judged by that program: the
  // connection's process is held, its program at the time of the check is what is verified.
  TempHome folder(false);
  const std::string unsignedClient = folder.path() + "/unsigned-client";
  const Bytes client = ProgramFiles::read(VELMORA_PEER_CLIENT_PROGRAM);
  const auto content = CodeSignature::unsignedContent(client);
  ProgramFiles::writeExecutable(unsignedClient, Bytes(content.begin(), content.end()));
  struct Case {
    std::string program;
    bool trusted;
  };
  const Case cases[] = {{unsignedClient, false}, {VELMORA_PEER_CLIENT_PROGRAM, true}};
  for (const auto& c : cases) {
    Listener listener;
    const std::string program = c.program;
    Peer peer(
        listener, [] {},
        [&](int) {
          char wait[] = "--wait";
          char* argv[] = {const_cast<char*>(program.c_str()), wait, nullptr};
          char* envp[] = {nullptr};
          ::execve(program.c_str(), argv, envp);
          ::_exit(122);
        });
    ASSERT_TRUE(waitUntilRunning(peer.pid(), fs::canonical(program).string())) << program;
    EXPECT_EQ(PeerCheck::isTrustedNow(peer.connection()), c.trusted) << program;
  }
}

TEST(HelperWirePeerChecksTest, APeerThatStartsAnotherProgramIsJudgedByWhatThatOneStartedWith) {
  // The process is trusted first (what it started with is then known), and then runs the signed
  // client in its place: the environment that program started with is what counts.
  const std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
  struct Case {
    std::string variable;
    bool trusted;
  };
  const Case cases[] = {{"LD_AUDIT=/nonexistent/velmora-audit.so", false},
                        {"LD_PRELOADED=x", true}};
  for (const auto& c : cases) {
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    UniqueFd readEnd(go[0]), writeEnd(go[1]);
    Listener listener;
    Peer peer(
        listener, [] {},
        [&](int) {
          char byte = 0;
          if (::read(readEnd.get(), &byte, 1) != 1) ::_exit(121);
          char wait[] = "--wait";
          char* argv[] = {const_cast<char*>(VELMORA_PEER_CLIENT_PROGRAM), wait, nullptr};
          char* envp[] = {const_cast<char*>(c.variable.c_str()),
                          const_cast<char*>(sanitizer.c_str()), nullptr};
          ::execve(VELMORA_PEER_CLIENT_PROGRAM, argv, envp);
          ::_exit(122);
        });
    EXPECT_TRUE(PeerCheck::isTrustedNow(peer.connection())) << c.variable;
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    ASSERT_TRUE(waitUntilRunning(peer.pid(), fs::canonical(VELMORA_PEER_CLIENT_PROGRAM).string()));
    // The new program's environment is in place a moment after its file is.
    ASSERT_TRUE(waitUntilItsEnvironmentIsInPlace(peer.pid()));
    EXPECT_EQ(PeerCheck::isTrustedNow(peer.connection()), c.trusted) << c.variable;
    EXPECT_EQ(PeerCheck::isTrustedNow(peer.connection()), c.trusted) << c.variable << ", again";
  }
}

TEST(HelperWirePeerChecksTest, PeerThatHasEndedIsNotTrusted) {
  for (bool reaped : {false, true}) {
    Listener listener;
    Peer peer(listener);
    peer.kill();
    if (reaped) {
      peer.end();
    } else {
      siginfo_t info{};  // wait until it is a zombie, without reaping it
      ::waitid(P_PID, static_cast<id_t>(peer.pid()), &info, WEXITED | WNOWAIT);
    }
    EXPECT_FALSE(PeerCheck::isTrustedNow(peer.connection())) << "reaped " << reaped;
    EXPECT_TRUE(PeerUser::isSameUser(peer.connection()));  // recorded at connect time
  }
}

TEST(HelperWirePeerChecksTest, PeerKilledDuringTheCheckNeverLeavesAnythingBehind) {
  const int descriptorsBefore = openDescriptorCount();
  std::mt19937 random(12345);
  int trusted = 0;
  for (int i = 0; i < 300; ++i) {
    Listener listener;
    Peer peer(listener);
    const auto delay = std::chrono::microseconds(random() % 400);
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      peer.kill();
    });
    trusted += PeerCheck::isTrustedNow(peer.connection()) ? 1 : 0;
    killer.join();
    peer.end();
    EXPECT_FALSE(PeerCheck::isTrustedNow(peer.connection())) << "iteration " << i;
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  std::printf("trusted before the kill in %d of 300 races\n", trusted);
}

}  // namespace

}  // namespace velmora
