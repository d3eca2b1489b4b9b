// The helper started on demand by a service manager that listens on its socket in its place and
// hands the listening socket over (LISTEN_PID / LISTEN_FDS): Debian's systemd-socket-activate,
// and a small launcher that hands over sockets of every other kind.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHello = R"({"hello":{}})";
constexpr std::string_view kVersionReply = R"({"version":")" VELMORA_EXPECTED_VERSION R"("})";

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// systemd-socket-activate's arguments that give the helper its environment (it passes on
// nothing else): the home's user database and, under ThreadSanitizer, the suite's options, so
// that what the helper reports goes where every other process's does.
std::vector<std::string> helperEnvironmentArguments(const TempHome& home) {
  std::vector<std::string> arguments;
  for (const auto& variable : home.userDatabaseEnvironment())
    arguments.push_back("--setenv=" + variable);
  if (const char* options = std::getenv("TSAN_OPTIONS")) {
    arguments.push_back(std::string("--setenv=TSAN_OPTIONS=") + options);
  }
  return arguments;
}

// The helper behind systemd-socket-activate: it listens on the home's socket path and starts
// the helper, handing the socket over, when the first connection comes.
std::unique_ptr<ChildProcess> socketActivated(const TempHome& home) {
  std::vector<std::string> arguments = {"--listen=" + home.socketPath()};
  for (auto& argument : helperEnvironmentArguments(home))
    arguments.push_back(std::move(argument));
  arguments.push_back(VELMORA_HELPER_PROGRAM);
  return std::make_unique<ChildProcess>(
      VELMORA_SOCKET_ACTIVATE_PROGRAM,
      ChildProcess::Options{.arguments = arguments, .environment = {"SYSTEMD_LOG_LEVEL=err"}});
}

// A tool that prints the descriptors it started with and the service manager's variables it
// sees.
std::string writeInheritanceTool(const TempHome& home) {
  home.write("bin/claude", R"(#!/usr/bin/python3
import os
fds = [str(fd) for fd in range(1024) if os.path.exists("/proc/self/fd/%d" % fd)]
listen = sorted(name for name in os.environ if name.startswith("LISTEN_"))
print(" ".join(fds), " ".join(listen))
)");
  fs::permissions(home.path() + "/bin/claude", fs::perms::owner_all);
  return home.path() + "/bin/claude";
}

// What a run of `tool` (inheriting the helper's environment) printed, or why there is nothing.
std::string runOutput(const TempHome& home, const std::string& tool) {
  HelperRun run;
  run.id = "inheritance";
  run.executable = tool;
  run.timeout = 60;
  const auto payload = HelperRequest{HelperRequest::Run{run}}.encode();
  const auto reply = RawClient::exchange(home.socketPath(), *payload, 60);
  if (!reply) return "(no reply)";
  const auto decoded = HelperReply::decode(*reply);
  if (!decoded || !decoded->data) return "(not run)";
  return std::string(textOf(*decoded->data));
}

TEST(HelperSocketActivationTest, FirstConnectionIsAnsweredOnTheHandedSocket) {
  TempHome home;
  auto activator = socketActivated(home);
  ASSERT_TRUE(RawClient::waitUntilListening(home.socketPath()));
  const ino_t handed = inodeOf(home.socketPath());

  // One connection, one attempt: it waits in the handed socket's queue while the helper starts.
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello, 20), kVersionReply);

  // The helper runs in the activator's place and serves the socket it was handed.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(activator->pid()) + "/exe"),
            fs::path(VELMORA_HELPER_PROGRAM));
  EXPECT_EQ(inodeOf(home.socketPath()), handed);
  struct stat info {};
  ASSERT_EQ(::stat(home.socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), kVersionReply);
}

TEST(HelperSocketActivationTest, ToolsInheritNeitherTheHandedSocketNorTheVariables) {
  TempHome home;
  const std::string tool = writeInheritanceTool(home);
  auto activator = socketActivated(home);
  ASSERT_TRUE(RawClient::waitUntilListening(home.socketPath()));
  EXPECT_EQ(runOutput(home, tool), "0 1 2 \n");
}

TEST(HelperSocketActivationTest, VariablesForAnotherProcessAreIgnoredAndNotInherited) {
  TempHome home;
  const std::string tool = writeInheritanceTool(home);
  HelperProcess helper(home, {"LISTEN_PID=1", "LISTEN_FDS=1", "LISTEN_FDNAMES=x"});
  ASSERT_TRUE(helper.waitUntilServing());
  EXPECT_EQ(runOutput(home, tool), "0 1 2 \n");
}

std::vector<std::string> withEntry(std::vector<std::string> entries, const std::string& entry) {
  entries.push_back(entry);
  return entries;
}

// A launcher that hands the helper what `handOver` (Python, given `path` and `socket`) makes
// as descriptor 3 and more, with LISTEN_PID and LISTEN_FDS set as a service manager sets them,
// and then becomes the helper.
// `environment` is added to the helper's (by default: no Flatpak place).
std::unique_ptr<ChildProcess> handingOver(const TempHome& home, const std::string& handOver,
                                          const std::string& environment = "XDG_RUNTIME_DIR=") {
  // Inside the temporary home, so that it goes with it.
  const std::string launcher = home.path() + "/launcher.py";
  std::ofstream(launcher) << R"(import os, socket, sys
path = sys.argv[1]
handed = []
)" << handOver << R"(
# Out of the way first: a handed socket may already be one of the descriptors it goes to.
import fcntl
high = [fcntl.fcntl(handedSocket.fileno(), fcntl.F_DUPFD, 100) for handedSocket in handed]
for index, fd in enumerate(high):
    os.dup2(fd, 3 + index, inheritable=True)
environment = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(handed)))
os.execve(sys.argv[2], [sys.argv[2]], environment)
)";
  auto process = std::make_unique<ChildProcess>(
      "/usr/bin/python3",
      ChildProcess::Options{.arguments = {launcher, home.socketPath(), VELMORA_HELPER_PROGRAM},
                            .environment = withEntry(home.userDatabaseEnvironment(), environment)});
  return process;
}

TEST(HelperSocketActivationTest, NonBlockingHandedSocketIsServedWithoutSpinning) {
  TempHome home;
  auto helper = handingOver(home, R"(
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(16)
listener.setblocking(False)
handed.append(listener)
)");
  ASSERT_TRUE(RawClient::waitUntilListening(home.socketPath()));
  ASSERT_EQ(RawClient::exchange(home.socketPath(), kHello, 20), kVersionReply);
  // The helper waits in accept: the handed socket is blocking now, and no processor time goes.
  std::ifstream info("/proc/" + std::to_string(helper->pid()) + "/fdinfo/3");
  std::string field, flags;
  while (info >> field && field != "flags:") {
  }
  info >> flags;
  EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_NONBLOCK, 0u) << flags;
  const double before = processorSeconds(helper->pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(processorSeconds(helper->pid()) - before, 0.2);
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), kVersionReply);
}

TEST(HelperSocketActivationTest, UnusableHandedSocketsEndTheHelperWithOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"bound at another path", R"(
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path + ".other")
listener.listen(16)
handed.append(listener))"},
      {"not listening", R"(
bound = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
bound.bind(path)
handed.append(bound))"},
      {"sequenced packets", R"(
listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
listener.bind(path)
listener.listen(16)
handed.append(listener))"},
      {"datagram", R"(
datagrams = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
datagrams.bind(path)
handed.append(datagrams))"},
      {"not a socket", R"(
handed.append(open("/dev/null")))"},
      {"two sockets", R"(
for name in (path, path + ".other"):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(name)
    listener.listen(16)
    handed.append(listener))"},
  };
  for (const auto& [what, handOver] : cases) {
    SCOPED_TRACE(what);
    TempHome home;
    auto helper = handingOver(home, handOver);
    EXPECT_EQ(helper->waitForExit(20), 1);
    // It made no socket of its own either: nothing serves at the path.
    EXPECT_FALSE(RawClient::exchange(home.socketPath(), kHello, 2));
  }
}

// The Flatpak application's folder in a runtime folder of the test's own.
struct FlatpakPlace {
  TempHome runtime{/*withContainer=*/false};
  FlatpakPlace() { fs::create_directories(fs::path(socketPath()).parent_path()); }
  std::string socketPath() const { return HelperWire::flatpakSocketPath(runtime.path()); }
  std::string variable() const { return "XDG_RUNTIME_DIR=" + runtime.path(); }
};

TEST(HelperSocketActivationTest, SocketsHandedForBothPlacesAreBothServed) {
  TempHome home;
  FlatpakPlace flatpak;
  std::vector<std::string> arguments = {"--listen=" + home.socketPath(),
                                        "--listen=" + flatpak.socketPath(),
                                        "--setenv=" + flatpak.variable()};
  for (auto& argument : helperEnvironmentArguments(home))
    arguments.push_back(std::move(argument));
  arguments.push_back(VELMORA_HELPER_PROGRAM);
  ChildProcess helper(VELMORA_SOCKET_ACTIVATE_PROGRAM,
                      {.arguments = arguments, .environment = {"SYSTEMD_LOG_LEVEL=err"}});
  ASSERT_TRUE(RawClient::waitUntilListening(flatpak.socketPath()));
  const ino_t handed = inodeOf(flatpak.socketPath());
  // The first connection, at the Flatpak's socket, starts the helper with both.
  EXPECT_EQ(RawClient::exchange(flatpak.socketPath(), kHello, 20), kVersionReply);
  EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello, 20), kVersionReply);
  EXPECT_EQ(inodeOf(flatpak.socketPath()), handed);
}

TEST(HelperSocketActivationTest, SocketsHandedAgainstThePlacesEndTheHelperWithOne) {
  const std::string flatpakPath = R"(
flatpak = os.environ["XDG_RUNTIME_DIR"] + "/app/)" +
                                  std::string(VelmoraBuild::appBundleID) +
                                  R"(/.velmora-helper.sock"
)";
  const std::pair<const char*, std::string> cases[] = {
      {"two for the Flatpak's place", flatpakPath + R"(
for name in (flatpak, flatpak):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if name == flatpak and os.path.exists(flatpak): os.unlink(flatpak)
    listener.bind(name)
    listener.listen(16)
    handed.append(listener))"},
      {"three for two places", flatpakPath + R"(
for name in (path, flatpak, path + ".other"):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(name)
    listener.listen(16)
    handed.append(listener))"},
      {"one for the Flatpak's place, one elsewhere", flatpakPath + R"(
for name in (flatpak, path + ".other"):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(name)
    listener.listen(16)
    handed.append(listener))"},
  };
  for (const auto& [what, handOver] : cases) {
    SCOPED_TRACE(what);
    TempHome home;
    FlatpakPlace flatpak;
    auto helper = handingOver(home, handOver, flatpak.variable());
    EXPECT_EQ(helper->waitForExit(20), 1);
    EXPECT_FALSE(RawClient::exchange(home.socketPath(), kHello, 2));
  }
}

}  // namespace

}  // namespace velmora
