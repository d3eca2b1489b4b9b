// The helper's lifetime: it ends once it has been idle for its quiet spell, and whatever starts
// it (the session bus, a service manager listening in its place) starts it again for the next
// request: no request and no run is lost to an ending, even one that arrives as the helper
// decides to end. A helper older than the application that says hello gives way to the newer
// one as soon as it is idle, never cutting a run.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/SanitizedBuild.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kHelperName(VelmoraBuild::helperBundleID);
constexpr std::string_view kHello = R"({"hello":{}})";
constexpr std::string_view kVersionReply = R"({"version":")" VELMORA_EXPECTED_VERSION R"("})";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string quietSpell(const char* seconds) {
  return std::string("VELMORA_HELPER_QUIET_SECONDS=") + seconds;
}

// A tool "claude" in the home that sleeps `seconds` and then prints "done".
std::string writeSleepingTool(const TempHome& home, const char* seconds) {
  home.write("bin/claude", std::string("#!/bin/sh\nsleep ") + seconds + "\necho done\n");
  fs::permissions(home.path() + "/bin/claude", fs::perms::owner_all);
  return home.path() + "/bin/claude";
}

HelperRequest runOf(const std::string& tool, const std::string& id) {
  HelperRun run;
  run.id = id;
  run.executable = tool;
  run.timeout = 60;
  return HelperRequest{HelperRequest::Run{run}};
}

// Whether `reply` is the answer of a run of the sleeping tool.
bool isFinishedRun(const std::optional<HelperReply>& reply) {
  return reply && !reply->error && reply->status == 0 && reply->data &&
         textOf(*reply->data) == "done\n";
}

TEST(HelperLifetimeTest, EndsOnceQuietForItsSpellAndNeverWhileInUse) {
  TempHome home;
  HelperProcess helper(home, {quietSpell("1")});
  ASSERT_TRUE(helper.waitUntilServing());
  // Requests closer together than the quiet spell keep it.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(RawClient::exchange(home.socketPath(), kHello), kVersionReply);
  }
  const auto quietFrom = Clock::now();
  EXPECT_EQ(helper.process().waitForExit(20), 0);
  EXPECT_GE(secondsSince(quietFrom), 0.9);
  // Nothing of it stands in the way of the next one.
  HelperProcess next(home);
  EXPECT_TRUE(next.waitUntilServing());
}

TEST(HelperLifetimeTest, ARunLongerThanTheQuietSpellIsAnsweredBeforeTheHelperEnds) {
  TempHome home;
  const std::string tool = writeSleepingTool(home, "2");
  HelperProcess helper(home, {quietSpell("0.3")});
  ASSERT_TRUE(helper.waitUntilServing());
  std::optional<HelperReply> reply;
  std::thread client([&] {
    const auto payload = runOf(tool, "long").encode();
    const auto frame = RawClient::exchange(home.socketPath(), *payload, 30);
    if (frame) reply = HelperReply::decode(*frame);
  });
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(helper.process().running());
  client.join();
  EXPECT_TRUE(isFinishedRun(reply));
  EXPECT_EQ(helper.process().waitForExit(20), 0);
}

// A streaming run whose tool is silent for much longer than the quiet spell: its open stream
// keeps the helper, which ends only once the final frame is out. Read as it arrives, the output
// comes in two frames around the silence.
TEST(HelperLifetimeTest, AStreamSilentLongerThanTheQuietSpellKeepsTheHelperUntilItsEnd) {
  TempHome home;
  home.write("bin/claude", "#!/bin/sh\necho started\nsleep 2.5\necho done\n");
  fs::permissions(home.path() + "/bin/claude", fs::perms::owner_all);
  HelperProcess helper(home, {quietSpell("0.3")});
  ASSERT_TRUE(helper.waitUntilServing());

  HelperRequest::Run streaming{
      std::get<HelperRequest::Run>(runOf(home.path() + "/bin/claude", "stream").value)};
  streaming.more = true;
  const auto payload = HelperRequest{streaming}.encode();
  const UniqueFd connection = RawClient::connect(home.socketPath(), 30);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(HelperWire::write(*payload, connection.get()));
  std::string output;
  std::optional<HelperReply> last;
  while (auto frame = HelperWire::read(connection.get())) {
    auto reply = HelperReply::decode(*frame);
    ASSERT_TRUE(reply);
    if (reply->data) output += textOf(*reply->data);
    if (!reply->continues.value_or(false)) {
      last = std::move(reply);
      break;
    }
    if (output == "started\n") {
      // The tool is silent now, for over six quiet spells.
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(helper.process().running()) << "the helper ended under an open stream";
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(output, "started\ndone\n");
  EXPECT_EQ(last->status, 0);
  EXPECT_FALSE(last->error);
  EXPECT_EQ(helper.process().waitForExit(20), 0);
}

// Senders at random moments, each with a pause of its own (0 to 60 ms) between requests, against
// a helper whose quiet spell is 20 ms: the helper ends and is started again many times, and
// requests keep arriving as it decides to end. `send` gives the reply to one request (a run when
// `isRun`); every one must be answered.
template <typename Send>
void sendAroundEndings(Send send, double seconds) {
  std::atomic<int> answered = 0, unanswered = 0;
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 3; ++sender) {
    senders.emplace_back([&, sender] {
      std::mt19937 random(static_cast<unsigned>(sender + 1));
      std::uniform_int_distribution<int> pause(0, 60);
      const auto start = Clock::now();
      // At least eight requests each, however slow the machine, within a minute.
      for (int i = 0; (secondsSince(start) < seconds || i < 8) && secondsSince(start) < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const bool isRun = i % 3 == sender % 3;
        (send(isRun, "s" + std::to_string(sender) + "-" + std::to_string(i)) ? answered
                                                                             : unanswered)++;
      }
    });
  }
  for (auto& thread : senders)
    thread.join();
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(answered, 20);
}

TEST(HelperLifetimeTest, TheBusStartsItAgainAndNoRequestIsLostToAnEnding) {
  TempHome home;
  const std::string tool = writeSleepingTool(home, "0");
  SessionBus bus;
  ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  auto environment = home.userDatabaseEnvironment();
  // Under ThreadSanitizer a client takes longer than 20 ms (or 60) from the bus's answer to its
  // connection, and a helper that quiet would end before every request that started it; with
  // 500 ms the senders there rarely leave it quiet long enough to end within the test.
  environment.push_back(quietSpell(SanitizedBuild::underThreadSanitizer() ? "0.5" : "0.02"));
  bus.addService(kHelperName, {VELMORA_HELPER_PROGRAM}, environment);
  const HelperClient client(home.socketPath(), /*launches=*/true, /*checksPeer=*/true);

  std::mutex lock;
  std::set<pid_t> helpers;
  sendAroundEndings(
      [&](bool isRun, const std::string& id) {
        asio::io_context loop;
        std::optional<HelperReply> reply;
        asio::co_spawn(
            loop, client.send(isRun ? runOf(tool, id) : HelperRequest{HelperRequest::Hello{}}, 30),
            [&](std::exception_ptr, std::optional<HelperReply> got) { reply = got; });
        loop.run();
        if (const auto owner = bus.ownerProcessId(kHelperName)) {
          std::lock_guard guard(lock);
          helpers.insert(*owner);
        }
        return isRun ? isFinishedRun(reply) : reply && reply->version == VELMORA_EXPECTED_VERSION;
      },
      4);
  // It did end and start again meanwhile.
  if (!SanitizedBuild::underThreadSanitizer()) {
    EXPECT_GT(helpers.size(), 1u);
  }
  EXPECT_GE(helpers.size(), 1u);
}

TEST(HelperLifetimeTest, AServiceManagerStartsItAgainAndNoRequestIsLostToAnEnding) {
  TempHome home;
  const std::string tool = writeSleepingTool(home, "0");
  // A service manager as systemd's socket units are: it listens on the socket from the start,
  // and whenever a connection waits while the helper does not run, starts the helper and hands
  // it the socket. It counts the starts in a file.
  const std::string manager = home.path() + "/manager.py";
  const std::string starts = home.path() + "/starts";
  std::ofstream(manager) << R"(import fcntl, os, select, socket, sys
path, program, starts = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(16)
count = 0
while True:
    select.select([listener], [], [])
    pid = os.fork()
    if pid == 0:
        # Out of the way first: the listener may be descriptor 3 already.
        high = fcntl.fcntl(listener.fileno(), fcntl.F_DUPFD, 100)
        os.dup2(high, 3, inheritable=True)
        environment = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
        os.execve(program, [program], environment)
    count += 1
    with open(starts, "w") as f:
        f.write(str(count))
    os.waitpid(pid, 0)
)";
  auto environment = home.userDatabaseEnvironment();
  environment.push_back(quietSpell("0.02"));
  ChildProcess service("/usr/bin/python3",
                       ChildProcess::Options{.arguments = {manager, home.socketPath(),
                                                           VELMORA_HELPER_PROGRAM, starts},
                                             .environment = environment});
  ASSERT_TRUE(RawClient::waitUntilListening(home.socketPath()));

  // One connection each, never repeated: a connection the ending helper left in the queue is
  // served by the next one.
  sendAroundEndings(
      [&](bool isRun, const std::string& id) {
        const auto payload =
            (isRun ? runOf(tool, id) : HelperRequest{HelperRequest::Hello{}}).encode();
        const auto frame = RawClient::exchange(home.socketPath(), *payload, 30);
        const auto reply = frame ? HelperReply::decode(*frame) : std::nullopt;
        return isRun ? isFinishedRun(reply) : reply && reply->version == VELMORA_EXPECTED_VERSION;
      },
      4);
  std::ifstream counted(starts);
  int started = 0;
  counted >> started;
  EXPECT_GT(started, 1);
}

// Two builds of different versions: a copy of the helper's bundle whose Info.plist names
// `version` stands for an older build of the same program.
std::string olderHelper(const TempHome& home, const std::string& version) {
  const fs::path program(VELMORA_HELPER_PROGRAM);
  const fs::path bundle = program.parent_path().parent_path().parent_path();
  const fs::path copy = fs::path(home.path()) / "older" / bundle.filename();
  fs::create_directories(copy.parent_path());
  fs::copy(bundle, copy, fs::copy_options::recursive);
  const fs::path plist = copy / "Contents" / "Info.plist";
  std::ifstream in(plist);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "<key>CFBundleShortVersionString</key>";
  const auto at = text.find("<string>", text.find(key));
  const auto end = text.find("</string>", at);
  text.replace(at + 8, end - at - 8, version);
  std::ofstream(plist, std::ios::trunc) << text;
  return (copy / "Contents" / "MacOS" / program.filename()).string();
}

std::string helloNaming(const std::string& version) {
  HelperRequest::Hello hello;
  hello.version = version;
  return std::string(textOf(*HelperRequest{hello}.encode()));
}

std::optional<HelperReply> sendThrough(const HelperClient& client, HelperRequest request) {
  asio::io_context loop;
  std::optional<HelperReply> reply;
  asio::co_spawn(loop, client.send(std::move(request), 30),
                 [&](std::exception_ptr, std::optional<HelperReply> got) { reply = got; });
  loop.run();
  return reply;
}

// The newer build registered with a private session bus that this process uses, and an older
// build serving the same home, owning the helper's name on that bus.
struct OlderHelperServing {
  explicit OlderHelperServing(const TempHome& home)
      : older(home, {}, std::nullopt, olderHelper(home, "0.0.9")) {
    bus.addService(kHelperName, {VELMORA_HELPER_PROGRAM}, home.userDatabaseEnvironment());
  }
  SessionBus bus;
  ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  HelperProcess older;
};

TEST(HelperLifetimeTest, AnOlderHelperGivesWayToANewerApplicationAndTheBusStartsTheNewer) {
  TempHome home;
  OlderHelperServing serving(home);
  ASSERT_TRUE(serving.older.waitUntilServing());
  ASSERT_TRUE(serving.bus.waitUntilOwned(kHelperName));
  // A hello that names no version, or one no newer than the helper's, leaves it be.
  EXPECT_EQ(RawClient::exchange(home.socketPath(), helloNaming("0.0.9")), R"({"version":"0.0.9"})");
  EXPECT_EQ(RawClient::exchange(home.socketPath(), helloNaming("0.0.1")), R"({"version":"0.0.9"})");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(serving.older.process().running());

  // The application's client names its own version: the older helper still answers this
  // hello, then ends, and the next request reaches the newer build, started by the bus.
  const HelperClient client(home.socketPath(), /*launches=*/true, /*checksPeer=*/true);
  const auto first = sendThrough(client, HelperRequest{HelperRequest::Hello{}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "0.0.9");
  EXPECT_EQ(serving.older.process().waitForExit(20), 0);
  const auto next = sendThrough(client, HelperRequest{HelperRequest::Hello{}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, VELMORA_EXPECTED_VERSION);
}

TEST(HelperLifetimeTest, AnOlderHelperGivingWayFinishesItsRunFirst) {
  TempHome home;
  const std::string tool = writeSleepingTool(home, "2");
  OlderHelperServing serving(home);
  ASSERT_TRUE(serving.older.waitUntilServing());
  std::optional<HelperReply> reply;
  std::thread runner([&] {
    const auto payload = runOf(tool, "long").encode();
    const auto frame = RawClient::exchange(home.socketPath(), *payload, 30);
    if (frame) reply = HelperReply::decode(*frame);
  });
  std::this_thread::sleep_for(300ms);  // the run has started
  EXPECT_EQ(RawClient::exchange(home.socketPath(), helloNaming(VELMORA_EXPECTED_VERSION)),
            R"({"version":"0.0.9"})");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(serving.older.process().running());
  runner.join();
  EXPECT_TRUE(isFinishedRun(reply));
  EXPECT_EQ(serving.older.process().waitForExit(20), 0);
}

}  // namespace

}  // namespace velmora
