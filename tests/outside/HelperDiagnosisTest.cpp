// HelperDiagnosis against stand-ins at the socket, private session buses and the real helper:
// each thing that can stand in the way is named for what it is.
#include "VelmoraOutside/HelperDiagnosis.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/PeerProcess.h"
#include "support/BusName.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"
#include "support/TestListener.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Behavior = TestListener::Behavior;
using Clock = std::chrono::steady_clock;

const std::string kHelperName(VelmoraBuild::helperBundleID);

// Where the diagnosis looks for the session bus: a private one, or none at all.
struct BusSetting {
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<ScopedVariable> address;
  std::unique_ptr<ScopedVariable> runtime;

  static BusSetting none() {
    BusSetting setting;
    setting.address = std::make_unique<ScopedVariable>("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    setting.runtime = std::make_unique<ScopedVariable>("XDG_RUNTIME_DIR", std::nullopt);
    return setting;
  }
  static BusSetting own() {
    BusSetting setting;
    setting.bus = std::make_unique<SessionBus>();
    setting.address =
        std::make_unique<ScopedVariable>("DBUS_SESSION_BUS_ADDRESS", setting.bus->address());
    return setting;
  }
};

class HelperDiagnosisTest : public testing::Test {
 protected:
  std::string socketPath() const { return folder_.path() + "/helper.sock"; }

  HelperDiagnosis examine(bool starts = true) const {
    HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);
    return HelperDiagnoses::examine(client, starts);
  }

  TempHome folder_{/*withContainer=*/false};
};

// What stands at the socket, with a session bus that knows no helper.
TEST_F(HelperDiagnosisTest, NamesWhatAnswersAtTheSocket) {
  BusSetting bus = BusSetting::own();
  struct Case {
    const char* what;
    Behavior behavior;
    std::string reply;
    HelperReason expected;
    const char* inMessage;
  };
  const Case cases[] = {
      {"a helper", Behavior::reply, R"({"version":"1.2"})", HelperReason::served, "version 1.2"},
      {"a refusal before reading", Behavior::closeAtOnce, "", HelperReason::refused,
       "refused this program"},
      {"a refusal after reading", Behavior::readThenClose, "", HelperReason::refused,
       "refused this program"},
      {"silence", Behavior::holdOpen, "", HelperReason::notAnswering, "does not answer at"},
      {"a frame that is no reply", Behavior::reply, "{oops", HelperReason::notTheHelper,
       "but not as the helper does"},
      {"a reply without a version", Behavior::reply, R"({"error":"missing"})",
       HelperReason::notTheHelper, "but not as the helper does"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    TestListener listener(socketPath(), each.behavior, bytesOf(each.reply));
    ASSERT_TRUE(listener.listening());
    const auto start = Clock::now();
    const HelperDiagnosis found = examine();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(found.reason, each.expected);
    EXPECT_EQ(found.socketPath, socketPath());
    EXPECT_NE(found.message().find(each.inMessage), std::string::npos) << found.message();
    // Nothing but `hello` is ever written.
    for (const auto& request : listener.requests())
      EXPECT_EQ(std::string(request.begin(), request.end()), R"({"hello":{}})");
  }
}

// A listener that sends garbage without a frame's form: a length beyond any hello reply.
TEST_F(HelperDiagnosisTest, AnAnswerOfTheWrongShapeIsNotTheHelper) {
  BusSetting bus = BusSetting::own();
  const auto address = LocalSocket::address(socketPath());
  ASSERT_TRUE(address);
  const UniqueFd listener = LocalSocket::listen(socketPath(), 0600, 4);
  ASSERT_TRUE(listener);
  std::thread garbage([&] {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const char bytes[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)!::write(fd, bytes, sizeof bytes - 1);
    ::close(fd);
  });
  const HelperDiagnosis found = examine();
  garbage.join();
  EXPECT_EQ(found.reason, HelperReason::notTheHelper);
}

// Nobody listens at the socket: the session bus tells the rest, step by step.
TEST_F(HelperDiagnosisTest, NamesWhatTheSessionBusSaysWhenNobodyListens) {
  struct Case {
    const char* what;
    std::function<BusSetting()> bus;
    std::function<void(SessionBus&)> prepare;
    bool starts;
    HelperReason expected;
    const char* inMessage;
  };
  const Case cases[] = {
      {"no session bus", BusSetting::none, nullptr, true, HelperReason::noSessionBus,
       "there is no session bus"},
      {"nothing registered", BusSetting::own, nullptr, true, HelperReason::notRegistered,
       "the helper is not installed: the session bus has no service"},
      {"registered, not started by the diagnosis", BusSetting::own,
       [](SessionBus& bus) {
         bus.addService(kHelperName, {"/bin/sleep", "60"});
       },
       false, HelperReason::startsOnRequest, "starts it with the first request"},
      {"registered, the start fails", BusSetting::own,
       [](SessionBus& bus) { bus.addService(kHelperName, {"/bin/false"}); }, true,
       HelperReason::notStarted, "could not start it"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    BusSetting bus = each.bus();
    if (each.prepare) each.prepare(*bus.bus);
    const HelperDiagnosis found = examine(each.starts);
    EXPECT_EQ(found.reason, each.expected);
    EXPECT_NE(found.message().find(each.inMessage), std::string::npos) << found.message();
    if (bus.bus) {
      EXPECT_FALSE(bus.bus->nameHasOwner(kHelperName));
    }
  }
}

// Another process of the user owns the helper's bus name first: it is named, with its process.
TEST_F(HelperDiagnosisTest, AnImpostorOwningTheBusNameIsNamed) {
  BusSetting bus = BusSetting::own();
  bus.bus->addService(kHelperName, {VELMORA_HELPER_PROGRAM});
  BusName impostor(bus.bus->address(), kHelperName);
  ASSERT_TRUE(impostor.owned());
  const HelperDiagnosis found = examine();
  EXPECT_EQ(found.reason, HelperReason::nameTaken);
  EXPECT_EQ(found.nameOwner, ::getpid());
  EXPECT_NE(found.message().find("is owned by process " + std::to_string(::getpid()) +
                                 ", which is not the helper"),
            std::string::npos)
      << found.message();
}

// The helper serves the Flatpak's place and owns the bus name; asked at a socket where nothing
// listens, the diagnosis finds the owner answering as the helper there, and never tells the
// person to end it as a stranger in the helper's place.
TEST_F(HelperDiagnosisTest, TheHelperServingAnotherPlaceIsNotTakenForAStranger) {
  BusSetting bus = BusSetting::own();
  TempHome runtime(/*withContainer=*/false);
  const std::string appFolder = runtime.path() + "/app/" + std::string(VelmoraBuild::appBundleID);
  fs::create_directories(appFolder);
  fs::permissions(appFolder, fs::perms::owner_all);
  TempHome home(/*withContainer=*/false);
  HelperProcess helper(home, {"XDG_RUNTIME_DIR=" + runtime.path(),
                              "DBUS_SESSION_BUS_ADDRESS=" + bus.bus->address()});
  ASSERT_TRUE(RawClient::waitUntilListening(HelperWire::flatpakSocketPath(runtime.path())));
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!bus.bus->nameHasOwner(kHelperName) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(bus.bus->nameHasOwner(kHelperName));
  ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", runtime.path());

  const HelperDiagnosis found = examine(/*starts=*/false);
  EXPECT_EQ(found.reason, HelperReason::notAnswering);
  EXPECT_EQ(found.nameOwner, helper.process().pid());
  EXPECT_EQ(found.message().find("not the helper"), std::string::npos) << found.message();
  EXPECT_NE(found.message().find("the helper runs (process " +
                                 std::to_string(helper.process().pid()) + ")"),
            std::string::npos)
      << found.message();
}

// The bus starts the real helper when allowed, and the diagnosis then finds it serving.
TEST_F(HelperDiagnosisTest, StartsARegisteredHelperOnlyWhenAllowed) {
  BusSetting bus = BusSetting::own();
  TempHome home;
  bus.bus->addService(kHelperName, {VELMORA_HELPER_PROGRAM}, home.userDatabaseEnvironment());
  HelperClient client(home.socketPath(), /*launches=*/true, /*checksPeer=*/true);
  EXPECT_EQ(HelperDiagnoses::examine(client, /*starts=*/false).reason,
            HelperReason::startsOnRequest);
  EXPECT_FALSE(bus.bus->nameHasOwner(kHelperName));

  // Through the awaitable form, as an application asks.
  asio::io_context loop;
  std::optional<HelperDiagnosis> found;
  asio::co_spawn(loop, HelperDiagnoses::examineOnWorker(client, /*starts=*/true),
                 [&](std::exception_ptr, HelperDiagnosis result) { found = std::move(result); });
  loop.run();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reason, HelperReason::served) << found->message();
  EXPECT_EQ(found->version, VELMORA_EXPECTED_VERSION);
}

// A listener run by another user, in a child process: never written to, and named.
TEST_F(HelperDiagnosisTest, ASocketOfAnotherUserIsNamed) {
  if (::getuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  BusSetting bus = BusSetting::own();
  std::string folder = (fs::temp_directory_path() / "velmora-nobody-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ::chmod(folder.c_str(), 0777);
  const std::string path = folder + "/helper.sock";
  int ready[2], report[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const UniqueFd listener = LocalSocket::listen(path, 0666, 4);
    if (!listener) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    (void)!::write(report[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  HelperClient client(path, /*launches=*/true, /*checksPeer=*/true);
  const HelperDiagnosis found = HelperDiagnoses::examine(client, true);
  EXPECT_EQ(found.reason, HelperReason::otherUser);
  EXPECT_NE(found.message().find("belongs to a process of another user"), std::string::npos);
  ssize_t got = -1;
  ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0);  // closed before anything was written
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(report[0]);
  fs::remove_all(folder);
}

TEST(HelperDiagnosisLoaderTest, NamesTheLoaderVariableThisProcessWasStartedWith) {
  // The suite may run under variables of its own (sanitizers); the first of them is named.
  const auto before = HelperDiagnoses::loaderVariableOfThisProcess();
  if (before) GTEST_SKIP() << "this process runs with " << *before;
  ScopedVariable preload("LD_PRELOAD", "");
  EXPECT_EQ(HelperDiagnoses::loaderVariableOfThisProcess(), "LD_PRELOAD");
  HelperDiagnosis found;
  found.reason = HelperReason::refused;
  found.loaderVariable = "LD_PRELOAD";
  EXPECT_NE(found.message().find("started with LD_PRELOAD set"), std::string::npos);
}

TEST(HelperDiagnosisLoaderTest, NamesALoaderVariableOnlyWithAValueTheHelperRefuses) {
  const auto before = HelperDiagnoses::loaderVariableOfThisProcess();
  if (before) GTEST_SKIP() << "this process runs with " << *before;
  // flatpak starts every application with LD_LIBRARY_PATH empty or "/app/lib", which the
  // helper accepts; the diagnosis must not blame them for a refusal.
  struct Case {
    std::string value;
    bool named;
  };
  const std::vector<Case> cases = {
      {"", false}, {"/app/lib", false}, {"/app/lib/", true}, {"/usr/lib", true}, {":", true}};
  for (const Case& c : cases) {
    ScopedVariable path("LD_LIBRARY_PATH", c.value);
    const auto named = HelperDiagnoses::loaderVariableOfThisProcess();
    EXPECT_EQ(named == std::optional<std::string>("LD_LIBRARY_PATH"), c.named)
        << "LD_LIBRARY_PATH=" << c.value;
    EXPECT_EQ(PeerProcess::refusesStartVariable("LD_LIBRARY_PATH", c.value), c.named)
        << "LD_LIBRARY_PATH=" << c.value;
  }
}

}  // namespace

}  // namespace velmora
