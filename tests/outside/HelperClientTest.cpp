// HelperClient against stand-ins for the helper, a private session bus and the real helper.
#include "VelmoraOutside/HelperClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "support/BusName.h"
#include "support/HelperProcess.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"
#include "support/TestListener.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Behavior = TestListener::Behavior;

const std::string kHelperName(VelmoraBuild::helperBundleID);
const std::string kVersionReply = R"({"version":")" VELMORA_EXPECTED_VERSION R"("})";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

HelperRequest hello() {
  return HelperRequest{HelperRequest::Hello{}};
}

HelperRequest aRun() {
  HelperRun run;
  run.id = "R1";
  run.executable = "/usr/bin/yt-dlp";
  run.arguments = {"--version"};
  run.timeout = 5;
  return HelperRequest{HelperRequest::Run{run}};
}

struct Outcome {
  std::optional<HelperReply> reply;
  double seconds = 0;
  bool threw = false;
};

// One send for each of `requests`, all at once through `client` on an event loop of their own;
// waits until every one has ended.
std::vector<Outcome> sendAll(const HelperClient& client, std::vector<HelperRequest> requests,
                             double timeout) {
  asio::io_context loop;
  std::vector<Outcome> outcomes(requests.size());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(loop, client.send(std::move(requests[i]), timeout),
                   [&, i](std::exception_ptr error, std::optional<HelperReply> reply) {
                     outcomes[i] = {std::move(reply), secondsSince(start), error != nullptr};
                   });
  }
  loop.run();
  return outcomes;
}

Outcome sendOne(const HelperClient& client, HelperRequest request, double timeout = 5) {
  std::vector<HelperRequest> one;
  one.push_back(std::move(request));
  return sendAll(client, std::move(one), timeout).front();
}

// A private session bus that this process uses as its own session bus during a test.
struct PrivateBus {
  SessionBus bus;
  ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
};

// A process without any session bus.
struct NoBus {
  ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedVariable runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

class HelperClientTest : public testing::Test {
 protected:
  std::string socketPath(const std::string& name = "helper.sock") const {
    return folder_.path() + "/" + name;
  }

  TempHome folder_{/*withContainer=*/false};
};

TEST(HelperClientReceiveTimeoutTest, IsWholeSecondsOfAtLeastOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int64_t> cases[] = {
      {0.3, 1},
      {0, 1},
      {-5, 1},
      {-inf, 1},
      {std::nan(""), 1},
      {1, 1},
      {2.9, 2},
      {70, 70},
      {2147483646.5, 2147483646},
      {inf, HelperClient::maxReceiveTimeoutSeconds},
      {1e300, HelperClient::maxReceiveTimeoutSeconds},
      {std::ldexp(1.0, 63), HelperClient::maxReceiveTimeoutSeconds},
  };
  for (const auto& [timeout, seconds] : cases) {
    EXPECT_EQ(HelperClient::receiveTimeoutSeconds(timeout), seconds) << timeout;
  }
}

TEST_F(HelperClientTest, SetsTheReceiveTimeoutOnTheSocketItWrites) {
  TestListener listener(socketPath(), Behavior::reply, bytesOf(kVersionReply));
  ASSERT_TRUE(listener.listening());
  HelperClient client(socketPath(), /*launches=*/false, /*checksPeer=*/true);
  EXPECT_TRUE(sendOne(client, hello(), 0.3).reply);
  EXPECT_TRUE(sendOne(client, hello(), 2.9).reply);
  EXPECT_TRUE(client.sendNow(hello(), std::nan("")));
  EXPECT_TRUE(client.sendNow(hello(), 1e300));
  EXPECT_EQ(listener.clientReceiveTimeouts(),
            (std::vector<double>{1, 2, 1, HelperClient::maxReceiveTimeoutSeconds}));
}

TEST_F(HelperClientTest, AReceiveWaitsNoLongerThanItsTimeout) {
  TestListener listener(socketPath(), Behavior::holdOpen);
  ASSERT_TRUE(listener.listening());
  HelperClient client(socketPath(), /*launches=*/false, /*checksPeer=*/true);
  const auto start = Clock::now();
  EXPECT_FALSE(client.sendNow(hello(), 0.3));
  const double seconds = secondsSince(start);
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 3.0);  // not the 30 s of a timeout taken as it came
}

// Small replies and large ones (decoded on the client's threads, not the caller's) alike.
TEST_F(HelperClientTest, AReplyComesBackAsItCameErrorIncluded) {
  for (const std::string& error : {std::string("not read"), std::string(3u << 20, 'e')}) {
    SCOPED_TRACE(error.size());
    TestListener listener(socketPath(), Behavior::reply,
                          bytesOf(R"({"error":")" + error + R"("})"));
    HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);
    const auto outcome = sendOne(client, HelperRequest{HelperRequest::Read{"/x", 10, false}});
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(outcome.reply->error, error);
    EXPECT_EQ(listener.connections(), 1);
    EXPECT_EQ(listener.requests(),
              std::vector<Bytes>{bytesOf(R"({"read":{"path":"\/x","limit":10,"tail":false}})")});
  }
}

TEST_F(HelperClientTest, ARequestThatCannotBeEncodedTouchesNoSocket) {
  TestListener listener(socketPath(), Behavior::reply, bytesOf(kVersionReply));
  HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);
  HelperRequest notFinite = aRun();
  std::get<HelperRequest::Run>(notFinite.value).run.timeout = std::nan("");
  // Text that is not UTF-8 would travel as U+FFFD and name another file, tool or run.
  const std::string illFormed = folder_.path() + "/\xff.txt";
  HelperRequest illFormedArgument = aRun();
  std::get<HelperRequest::Run>(illFormedArgument.value).run.arguments = {"\xc3"};
  for (const auto& request :
       {notFinite, illFormedArgument, HelperRequest{HelperRequest::Read{illFormed, 10, false}},
        HelperRequest{HelperRequest::Stat{illFormed}},
        HelperRequest{HelperRequest::List{illFormed}},
        HelperRequest{HelperRequest::Cancel{"\xed\xa0\x80"}}}) {
    EXPECT_FALSE(sendOne(client, request).reply);
    EXPECT_FALSE(client.sendNow(request, 5));
  }
  EXPECT_EQ(listener.connections(), 0);
}

// One deadline bounds a whole exchange, however the peer holds it up: a listener that never
// takes the connection (its queue full, as of a stopped helper), one that sends its reply a
// byte at a time, or one that never reads a request too large for the socket's buffers.
TEST_F(HelperClientTest, AnExchangeEndsByItsDeadlineWhateverThePeerDoes) {
  HelperRequest large = aRun();
  std::get<HelperRequest::Run>(large.value).run.input = Bytes(8 << 20, 'x');
  // A reply that would decode, had it all come: 30 s of dripping.
  const Bytes slowReply = bytesOf(kVersionReply + std::string(40, ' '));
  struct Case {
    const char* peer;
    Behavior behavior;
    HelperRequest request;
  };
  const Case cases[] = {
      {"never accepts", Behavior::neverAccept, hello()},
      {"drips its reply", Behavior::drip, hello()},
      {"never reads", Behavior::neverRead, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    TestListener listener(socketPath(), c.behavior, slowReply);
    ASSERT_TRUE(listener.listening());
    HelperClient client(socketPath(), /*launches=*/false, /*checksPeer=*/true);
    auto start = Clock::now();
    // Without the one deadline each of these peers holds the exchange for 30 s or for ever; the
    // bound leaves room for a loaded machine and a sanitizer's slowness.
    EXPECT_FALSE(client.sendNow(c.request, 2));
    EXPECT_GE(secondsSince(start), 1.9);
    EXPECT_LT(secondsSince(start), 10.0);
    start = Clock::now();
    EXPECT_FALSE(sendOne(client, c.request, 2).reply);
    EXPECT_LT(secondsSince(start), 10.0);
  }
}

TEST_F(HelperClientTest, WithoutLaunchingOneFailedAttemptIsTheLast) {
  NoBus noBus;
  PrivateBus registered;  // even a registered helper is not opened
  BusName name(registered.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  TestListener listener(socketPath(), Behavior::readThenClose);
  HelperClient client(socketPath(), /*launches=*/false, /*checksPeer=*/true);
  const auto outcome = sendOne(client, hello());
  EXPECT_FALSE(outcome.reply);
  EXPECT_LT(outcome.seconds, 2.0);  // no retries, which would take 5 s
  EXPECT_EQ(listener.connections(), 1);
}

TEST_F(HelperClientTest, SendNowNeverOpensTheHelperNorRepeats) {
  PrivateBus registered;
  BusName name(registered.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  TestListener listener(socketPath(), Behavior::readThenClose);
  HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);
  const auto start = Clock::now();
  EXPECT_FALSE(client.sendNow(hello(), 5));
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_EQ(listener.connections(), 1);
}

TEST_F(HelperClientTest, WithNothingRegisteredOneAttemptAndNoPause) {
  TestListener listener(socketPath(), Behavior::readThenClose);
  HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);
  {
    PrivateBus emptyBus;
    const auto outcome = sendOne(client, hello());
    EXPECT_FALSE(outcome.reply);
    EXPECT_LT(outcome.seconds, 2.0);
  }
  {
    NoBus noBus;
    const auto outcome = sendOne(client, hello());
    EXPECT_FALSE(outcome.reply);
    EXPECT_LT(outcome.seconds, 2.0);
  }
  EXPECT_EQ(listener.connections(), 2);
}

// The helper is registered (this process owns its bus name) but answers nothing useful: how
// often each kind of request is written, and how long sending it takes.
TEST_F(HelperClientTest, RepeatsOnlyWhatIsSafeToRepeatWhenNoReplyComes) {
  PrivateBus bus;
  BusName name(bus.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());

  struct Case {
    const char* what;
    Behavior behavior;
    Bytes reply;
    HelperRequest request;
    std::size_t written;
  };
  std::vector<Case> cases;
  cases.push_back({"hello, reply lost", Behavior::readThenClose, {}, hello(), 21});
  cases.push_back({"run, reply lost", Behavior::readThenClose, {}, aRun(), 1});
  cases.push_back({"hello, reply undecodable", Behavior::reply, bytesOf("{oops"), hello(), 21});
  cases.push_back({"run, reply undecodable", Behavior::reply, bytesOf("{oops"), aRun(), 1});
  cases.push_back({"stat, reply lost",
                   Behavior::readThenClose,
                   {},
                   HelperRequest{HelperRequest::Stat{"/"}},
                   21});
  cases.push_back({"cancel, reply lost",
                   Behavior::readThenClose,
                   {},
                   HelperRequest{HelperRequest::Cancel{"R1"}},
                   21});

  // All at once, each against its own stand-in, and one more against a socket nobody listens
  // on.
  asio::io_context loop;
  std::vector<std::unique_ptr<TestListener>> listeners;
  std::vector<std::unique_ptr<HelperClient>> clients;
  std::vector<Outcome> outcomes(cases.size() + 1);
  const auto start = Clock::now();
  for (std::size_t i = 0; i <= cases.size(); ++i) {
    const std::string path = socketPath("case" + std::to_string(i) + ".sock");
    HelperRequest request = hello();
    if (i < cases.size()) {
      listeners.push_back(std::make_unique<TestListener>(path, cases[i].behavior, cases[i].reply));
      ASSERT_TRUE(listeners.back()->listening());
      request = cases[i].request;
    }
    clients.push_back(std::make_unique<HelperClient>(path, true, true));
    asio::co_spawn(loop, clients.back()->send(std::move(request), 5),
                   [&, i](std::exception_ptr, std::optional<HelperReply> reply) {
                     outcomes[i] = {std::move(reply), secondsSince(start)};
                   });
  }
  loop.run();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_FALSE(outcomes[i].reply);
    EXPECT_EQ(listeners[i]->requests().size(), cases[i].written);
    if (cases[i].written == 1) {
      EXPECT_LT(outcomes[i].seconds, 3.0);
    } else {
      EXPECT_GE(outcomes[i].seconds, 5.0);  // 20 pauses of 250 ms
      EXPECT_LT(outcomes[i].seconds, 10.0);
    }
  }
  SCOPED_TRACE("never listening");
  EXPECT_FALSE(outcomes.back().reply);
  EXPECT_GE(outcomes.back().seconds, 5.0);
  EXPECT_LT(outcomes.back().seconds, 10.0);
}

// A helper that refuses this program ends each connection unprompted, unread: the client
// stops after its first exchange instead of spending its retries on a refusal.
TEST_F(HelperClientTest, ARefusingHelperEndsTheCallAfterOneExchange) {
  PrivateBus bus;
  BusName name(bus.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  TestListener listener(socketPath(), Behavior::closeAtOnce);
  HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);
  const auto outcome = sendOne(client, hello());
  EXPECT_FALSE(outcome.reply);
  EXPECT_LT(outcome.seconds, 2.0);
  EXPECT_EQ(listener.connections(), 2);  // the exchange, and the look that found the refusal
}

TEST_F(HelperClientTest, AHelperThatBeginsListeningDuringTheRetriesIsReached) {
  PrivateBus bus;
  BusName name(bus.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  // A run that was never written is tried again like any request, and written once.
  for (bool isRun : {false, true}) {
    SCOPED_TRACE(isRun ? "run" : "hello");
    const std::string path = socketPath(isRun ? "run.sock" : "hello.sock");
    HelperClient client(path, /*launches=*/true, /*checksPeer=*/true);
    std::unique_ptr<TestListener> listener;
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      listener = std::make_unique<TestListener>(path, Behavior::reply, bytesOf(R"({"status":0})"));
    });
    const auto outcome = sendOne(client, isRun ? aRun() : hello());
    late.join();
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(outcome.reply->status, 0);
    EXPECT_GE(outcome.seconds, 1.0);
    EXPECT_EQ(listener->requests().size(), 1u);
  }
}

TEST_F(HelperClientTest, TheRealHelperStartingDuringTheRetriesAnswers) {
  PrivateBus bus;
  BusName name(bus.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  TempHome home;
  HelperClient client(home.socketPath(), /*launches=*/true, /*checksPeer=*/true);
  std::unique_ptr<HelperProcess> helper;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    helper = std::make_unique<HelperProcess>(home);
  });
  const auto outcome = sendOne(client, hello());
  late.join();
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(outcome.reply->version, VELMORA_EXPECTED_VERSION);
}

TEST_F(HelperClientTest, ABusActivatedHelperIsStartedByTheFirstSendAndAnswers) {
  PrivateBus bus;
  TempHome home;
  bus.bus.addService(kHelperName, {VELMORA_HELPER_PROGRAM}, home.userDatabaseEnvironment());
  ASSERT_FALSE(bus.bus.nameHasOwner(kHelperName));

  HelperClient client(home.socketPath(), /*launches=*/true, /*checksPeer=*/true);
  const auto outcome = sendOne(client, hello());
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(outcome.reply->version, VELMORA_EXPECTED_VERSION);
  // Started by the bus, not as a child of this process.
  const auto owner = bus.bus.ownerProcessId(kHelperName);
  ASSERT_TRUE(owner);
  EXPECT_NE(*owner, ::getpid());
  EXPECT_EQ(::waitpid(*owner, nullptr, WNOHANG), -1);  // not a child of ours
}

// The bus answers a start only once the helper owns its name, which it takes when it serves:
// the client tries again at once then. Here the bus runs a stand-in that only marks its start;
// this test then listens and takes the name, as the helper would.
TEST_F(HelperClientTest, AStartTheBusConfirmsIsFollowedByAnAttemptWithoutPause) {
  PrivateBus bus;
  const std::string marker = folder_.path() + "/started";
  const std::string script = folder_.path() + "/helper.sh";
  { std::ofstream(script) << "#!/bin/sh\n: > " << marker << "\nexec sleep 60\n"; }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  bus.bus.addService(kHelperName, {script});
  HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);

  std::unique_ptr<TestListener> listener;
  std::unique_ptr<BusName> name;
  Clock::time_point ready;
  std::thread helper([&] {
    const auto start = Clock::now();
    while (!fs::exists(marker) && secondsSince(start) < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    listener =
        std::make_unique<TestListener>(socketPath(), Behavior::reply, bytesOf(kVersionReply));
    ready = Clock::now();
    name = std::make_unique<BusName>(bus.bus.address(), kHelperName);
  });
  const auto outcome = sendOne(client, hello());
  const auto answered = Clock::now();
  helper.join();

  ASSERT_TRUE(name->owned());
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(outcome.reply->version, VELMORA_EXPECTED_VERSION);
  // The first attempt found nothing listening; the one after the start was answered.
  EXPECT_EQ(listener->connections(), 1);
  // A pause would have taken 250 ms by itself.
  EXPECT_LT(std::chrono::duration<double>(answered - ready).count(), 0.15);
}

TEST_F(HelperClientTest, CancellingTheCallerSkipsThePausesButNotTheAttempts) {
  PrivateBus bus;
  BusName name(bus.bus.address(), kHelperName);
  ASSERT_TRUE(name.owned());
  TestListener listener(socketPath(), Behavior::readThenClose);
  HelperClient client(socketPath(), /*launches=*/true, /*checksPeer=*/true);

  asio::io_context loop;
  asio::cancellation_signal cancel;
  Outcome outcome;
  const auto start = Clock::now();
  asio::co_spawn(loop, client.send(hello(), 5),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error,
                                                                 std::optional<HelperReply> reply) {
                   outcome = {std::move(reply), secondsSince(start), error != nullptr};
                 }));
  asio::steady_timer timer(loop, std::chrono::milliseconds(600));
  timer.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  loop.run();

  EXPECT_FALSE(outcome.threw);
  EXPECT_FALSE(outcome.reply);
  EXPECT_EQ(listener.requests().size(), 21u);
  EXPECT_LT(outcome.seconds, 4.5);  // the 20 pauses alone take 5 s
}

TEST_F(HelperClientTest, ResumesTheCallerOnItsOwnThreadWhileTheWaitHoldsNoneOfIts) {
  TestListener listener(socketPath(), Behavior::holdOpen);
  HelperClient client(socketPath(), /*launches=*/false, /*checksPeer=*/true);
  asio::io_context loop;  // run by this thread alone
  int resumed = 0;
  bool onThisThread = false;
  double tickAt = 0;
  const auto start = Clock::now();
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto reply = co_await client.send(hello(), 1);
        ++resumed;
        onThisThread = loop.get_executor().running_in_this_thread();
        EXPECT_FALSE(reply);
      },
      asio::detached);
  // While the exchange waits for its reply, the loop's only thread serves other work.
  asio::steady_timer tick(loop, std::chrono::milliseconds(100));
  tick.async_wait([&](asio::error_code) { tickAt = secondsSince(start); });
  loop.run();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(onThisThread);
  EXPECT_LT(tickAt, 0.9);  // not held up by the 1-second wait for a reply
}

// How many descriptors and threads this process has open.
std::size_t entriesIn(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
    ++count;
  return count;
}

TEST_F(HelperClientTest, HundredsOfSendsAtOnceAllComeBackAndLeaveNothingOpen) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  HelperClient client(home.socketPath(), /*launches=*/false, /*checksPeer=*/true);
  const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");
  const std::size_t threadsBefore = entriesIn("/proc/self/task");

  for (int round = 0; round < 3; ++round) {
    asio::io_context loop;
    std::atomic<int> answered{0};  // completions run on both of the loop's threads
    for (int i = 0; i < 300; ++i) {
      asio::co_spawn(loop, client.send(hello(), 30),
                     [&](std::exception_ptr, std::optional<HelperReply> reply) {
                       answered += reply && reply->version == VELMORA_EXPECTED_VERSION;
                     });
    }
    std::thread second([&] { loop.run(); });
    loop.run();
    second.join();
    EXPECT_EQ(answered.load(), 300) << "round " << round;
  }
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore);
  EXPECT_LE(entriesIn("/proc/self/task"),
            threadsBefore + 64 + 1);  // the client's workers, a second loop thread
}

// A listener run by another user, in a child process: whether it received anything.
TEST_F(HelperClientTest, AListenerOfAnotherUserNeverReceivesTheRequest) {
  if (::getuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  for (bool checksPeer : {true, false}) {
    SCOPED_TRACE(checksPeer ? "checks its peer" : "does not check");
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
      auto address = LocalSocket::address(path);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
          ::listen(listener, 4) != 0) {
        ::_exit(3);
      }
      (void)!::write(ready[1], "r", 1);
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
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

    HelperClient client(path, /*launches=*/false, checksPeer);
    EXPECT_FALSE(client.sendNow(hello(), 1));
    ssize_t got = -1;
    ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    if (checksPeer) {
      EXPECT_EQ(got, 0);  // closed before anything was written
    } else {
      EXPECT_GT(got, 0);
    }
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(report[0]);
    fs::remove_all(folder);
  }
}

}  // namespace

}  // namespace velmora
