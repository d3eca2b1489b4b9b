// A storm against the real helper: thousands of connections from many threads mixing every
// request kind with garbage, early closes, lengths above the bound, slow writers, unsigned
// clients with large programs, runs with cancels and reads of a FIFO. The helper must serve
// throughout, stay within a memory budget, and end as it began: the same descriptors, no
// child, no output file, about the same resident memory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes keep freed memory in quarantine and shadow it: memory is not judged there.
constexpr bool kJudgesMemory = false;
#else
constexpr bool kJudgesMemory = true;
#endif

constexpr int kConnections = 5000;
constexpr int kClientThreads = 32;
constexpr int kRuns = 20;
constexpr int kUnsignedClients = 4;
constexpr int kUnsignedConnectionsEach = 10;
constexpr std::size_t kPeakBudgetKiB = 256 * 1024;
// No new connection is started after this long, so a helper that stalls fails the test in time.
constexpr auto kStormDeadline = 180s;

// One connection's request kinds, taken in turn.
enum class Kind {
  hello,
  stat,
  list,
  read,
  readFifo,
  readDenied,
  cancelUnknown,
  garbage,
  closeAtOnce,
  lengthAboveBound,
  slowWriter,
  halfFrame,
  count
};

struct Tally {
  std::atomic<int> answered{0};
  std::atomic<int> unexpected{0};
};

std::optional<HelperReply> exchange(const std::string& socket, const HelperRequest& request) {
  const auto reply = RawClient::exchange(socket, *request.encode(), 20);
  if (!reply) return std::nullopt;
  return HelperReply::decode(*reply);
}

// Sends one connection's worth of `kind`; false when the helper did not behave as it must.
bool storm(Kind kind, const TempHome& home) {
  const std::string socket = home.socketPath();
  switch (kind) {
    case Kind::hello: {
      auto reply = exchange(socket, {HelperRequest::Hello{}});
      return reply && reply->version;
    }
    case Kind::stat: {
      auto reply = exchange(socket, {HelperRequest::Stat{home.path() + "/notes.txt"}});
      return reply && reply->info && reply->info->size == 4096;
    }
    case Kind::list: {
      auto reply = exchange(socket, {HelperRequest::List{home.path() + "/many"}});
      return reply && reply->entries && reply->entries->size() == 200;
    }
    case Kind::read: {
      auto reply = exchange(socket, {HelperRequest::Read{home.path() + "/notes.txt", 100, true}});
      return reply && reply->data && reply->data->size() == 100;
    }
    case Kind::readFifo: {
      auto reply = exchange(socket, {HelperRequest::Read{home.path() + "/pipe", 100, false}});
      return reply && reply->error == "not read";
    }
    case Kind::readDenied: {
      auto reply = exchange(socket, {HelperRequest::Read{home.path() + "/.ssh/id", 100, false}});
      return reply && reply->error == "not read" && !reply->data;
    }
    case Kind::cancelUnknown: {
      auto reply = exchange(socket, {HelperRequest::Cancel{"no such run"}});
      return reply && !reply->error && reply->found == false;
    }
    case Kind::garbage: {
      UniqueFd fd = RawClient::connect(socket, 30);
      return fd && HelperWire::write(bytesOf("{not json"), fd.get()) &&
             RawClient::closedWithoutReply(fd.get(), 30);
    }
    case Kind::closeAtOnce:
      return static_cast<bool>(RawClient::connect(socket, 30));
    case Kind::lengthAboveBound: {
      UniqueFd fd = RawClient::connect(socket, 30);
      const auto header = HelperWire::frameHeader(HelperWire::maxPayload + 1);
      return fd &&
             ::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(header.size()) &&
             RawClient::closedWithoutReply(fd.get(), 30);
    }
    case Kind::slowWriter: {
      UniqueFd fd = RawClient::connect(socket, 30);
      if (!fd) return false;
      const Bytes payload = *HelperRequest{HelperRequest::Hello{}}.encode();
      const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(payload.size()));
      Bytes frame(header.begin(), header.end());
      frame.insert(frame.end(), payload.begin(), payload.end());
      for (std::size_t at = 0; at < frame.size(); at += 4) {
        const std::size_t n = std::min<std::size_t>(4, frame.size() - at);
        if (::send(fd.get(), frame.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
          return false;
        }
        std::this_thread::sleep_for(2ms);
      }
      auto reply = HelperWire::read(fd.get());
      return reply && HelperReply::decode(*reply) && HelperReply::decode(*reply)->version;
    }
    case Kind::halfFrame: {
      UniqueFd fd = RawClient::connect(socket, 30);
      const auto header = HelperWire::frameHeader(100);
      return fd &&
             ::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(header.size()) &&
             ::send(fd.get(), "{\"hel", 5, MSG_NOSIGNAL) == 5;
    }
    case Kind::count:
      break;
  }
  return false;
}

class HelperStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temporary_);
    home_.write("notes.txt", std::string(4096, 'n'));
    for (int i = 0; i < 200; ++i)
      home_.write("many/file-" + std::to_string(i), "x");
    home_.write(".ssh/id", "secret");
    ASSERT_EQ(::mkfifo((home_.path() + "/pipe").c_str(), 0600), 0);
    // An allowed tool that waits until it is stopped.
    home_.write("bin/codex", "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(home_.path() + "/bin/codex", fs::perms::owner_all);
    // A client that is not signed by the team, padded to a 1 GiB (sparse) program.
    const Bytes client = ProgramFiles::read(VELMORA_PEER_CLIENT_PROGRAM);
    const auto content = CodeSignature::unsignedContent(client);
    bigUnsigned_ = home_.path() + "/big-unsigned";
    ProgramFiles::writeExecutable(bigUnsigned_, Bytes(content.begin(), content.end()));
    fs::resize_file(bigUnsigned_, std::uintmax_t{1} << 30);

    helper_.emplace(home_, std::vector<std::string>{"TMPDIR=" + temporary_});
    ASSERT_TRUE(helper_->waitUntilServing());
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(temporary_, ignored);
  }

  HelperRun sleeper(const std::string& id) const {
    HelperRun run;
    run.id = id;
    run.executable = home_.path() + "/bin/codex";
    run.timeout = 20;
    return run;
  }

  TempHome home_;
  std::string temporary_ = home_.path() + ".tmp";
  std::string bigUnsigned_;
  std::optional<HelperProcess> helper_;
};

TEST_F(HelperStressTest, StormLeavesTheHelperAsItWas) {
  const std::string socket = home_.socketPath();
  // The baseline is taken once the helper has served a run, so that its reactor exists.
  HelperRun warmUp = sleeper("warm-up");
  warmUp.timeout = 0;
  ASSERT_TRUE(exchange(socket, {HelperRequest::Run{warmUp}}));
  const std::size_t descriptorsBefore = helper_->settledDescriptors();
  const std::size_t residentBefore = helper_->residentKiB();
  const auto started = std::chrono::steady_clock::now();

  Tally tally[static_cast<int>(Kind::count)];
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kConnections; i = next++) {
        if (std::chrono::steady_clock::now() - started > kStormDeadline) break;
        const auto kind = static_cast<Kind>(i % static_cast<int>(Kind::count));
        auto& counts = tally[static_cast<int>(kind)];
        (storm(kind, home_) ? counts.answered : counts.unexpected)++;
      }
    });
  }
  // Runs of a tool that waits, each cancelled from another connection after a random moment.
  std::atomic<int> runsStopped{0};
  for (int r = 0; r < kRuns; ++r) {
    threads.emplace_back([&, r] {
      const std::string id = "storm-" + std::to_string(r);
      std::atomic<bool> ended{false};
      // A cancel that comes before the run is filed does nothing, so it is sent until the run
      // has ended.
      std::thread canceller([&, id, r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * r));
        while (!ended) {
          exchange(socket, {HelperRequest::Cancel{id}});
          std::this_thread::sleep_for(200ms);
        }
      });
      auto reply = exchange(socket, {HelperRequest::Run{sleeper(id)}});
      ended = true;
      canceller.join();
      if (reply && reply->status) runsStopped++;
    });
  }
  // Clients the helper must refuse, each a 1 GiB program.
  std::atomic<int> unsignedRefused{0};
  for (int c = 0; c < kUnsignedClients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUnsignedConnectionsEach; ++i) {
        auto result = runProgram(bigUnsigned_, {socket}, {}, 60);
        if (result.output.find("refused") != std::string::npos) unsignedRefused++;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  static const char* const names[] = {"hello",  "stat",        "list",   "read",
                                      "fifo",   "denied",      "cancel", "garbage",
                                      "closed", "above bound", "slow",   "half frame"};
  int made = 0;
  for (int k = 0; k < static_cast<int>(Kind::count); ++k) {
    EXPECT_EQ(tally[k].unexpected.load(), 0) << names[k];
    made += tally[k].answered + tally[k].unexpected;
  }
  EXPECT_EQ(made, kConnections) << "the storm ran out of time";
  EXPECT_EQ(unsignedRefused.load(), kUnsignedClients * kUnsignedConnectionsEach);
  EXPECT_EQ(runsStopped.load(), kRuns);

  // Afterwards: still serving, and as it was.
  EXPECT_TRUE(exchange(socket, {HelperRequest::Hello{}}));
  std::string children = helper_->children();
  for (int i = 0; i < 200 && !children.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    children = helper_->children();
  }
  EXPECT_EQ(children, "");
  EXPECT_EQ(ProcessFacts::runFilesIn(temporary_), std::vector<std::string>{});
  const std::size_t descriptorsAfter = helper_->settledDescriptors();
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  const std::size_t residentAfter = helper_->residentKiB();
  const std::size_t peak = helper_->peakResidentKiB();
  if (kJudgesMemory) {
    EXPECT_LE(residentAfter * 2, residentBefore * 3);
    EXPECT_LE(peak, kPeakBudgetKiB);
  }
  std::printf(
      "storm: %d connections from %d threads, %d runs (%d stopped with a status), %d unsigned "
      "1 GiB clients refused, in %.1f s\n"
      "helper: descriptors %zu before, %zu after; resident %zu KiB before, %zu KiB after "
      "(%.2fx), peak %zu KiB (budget %zu KiB%s)\n",
      kConnections, kClientThreads, kRuns, runsStopped.load(), unsignedRefused.load(), seconds,
      descriptorsBefore, descriptorsAfter, residentBefore, residentAfter,
      residentBefore ? static_cast<double>(residentAfter) / residentBefore : 0.0, peak,
      kPeakBudgetKiB, kJudgesMemory ? "" : ", not judged under sanitizers");
}

}  // namespace

}  // namespace velmora
