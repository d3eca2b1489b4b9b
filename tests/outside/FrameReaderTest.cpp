// FrameReader on a socket pair: frames that come whole or a few bytes at a time, deadlines
// (the whole frame's, and one frame's deadline never cutting the next), the end of the stream,
// and a declared length beyond the largest payload.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/FrameReader.h"
#include "VelmoraOutside/messages/HelperWire.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the peer does, step by step: writes bytes, pauses, or closes its end.
struct Step {
  std::string bytes;
  std::chrono::milliseconds pauseBefore{0};
  bool closes = false;
};

std::string frame(const std::string& payload) {
  const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  return std::string(header.begin(), header.end()) + payload;
}

// Each payload the reader gave, "absent" for none, reading `frames` frames each with
// `frameLimit`, while a peer thread plays `steps`.
std::vector<std::string> readWhilePeerPlays(const std::vector<Step>& steps, int frames,
                                            std::chrono::milliseconds frameLimit) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {"no socket pair"};
  UniqueFd mine(ends[0]);
  UniqueFd theirs(ends[1]);
  std::atomic<bool> readerDone{false};
  std::thread peer([&steps, &readerDone, fd = std::move(theirs)]() mutable {
    for (const Step& step : steps) {
      std::this_thread::sleep_for(step.pauseBefore);
      if (step.closes) {
        fd.reset();
        return;
      }
      if (::send(fd.get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
    while (!readerDone)  // open and silent until the reader is done
      std::this_thread::sleep_for(10ms);
  });
  std::vector<std::string> got;
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        FrameReader reader(co_await asio::this_coro::executor, std::move(mine));
        for (int i = 0; i < frames; ++i) {
          auto payload = co_await reader.next(Clock::now() + frameLimit);
          got.push_back(payload ? std::string(payload->begin(), payload->end()) : "absent");
        }
      },
      asio::detached);
  loop.run();
  readerDone = true;
  peer.join();
  return got;
}

TEST(FrameReaderTest, GivesEachFrameWholeOrAbsentByItsDeadline) {
  const std::string tooLong = [] {
    const auto header = HelperWire::frameHeader(HelperWire::maxPayload + 1);
    return std::string(header.begin(), header.end()) + "x";
  }();
  const std::string big(300'000, 'b');
  struct Case {
    std::string what;
    std::vector<Step> steps;
    int frames;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"frames in one write",
       {{frame("one") + frame("") + frame("three")}},
       3,
       {"one", "", "three"}},
      {"a frame a few bytes at a time",
       {{frame("split").substr(0, 2)},
        {frame("split").substr(2, 4), 50ms},
        {frame("split").substr(6), 50ms}},
       1,
       {"split"}},
      {"a payload larger than the first buffer", {{frame(big)}}, 1, {big}},
      // Each frame has its own deadline: the first's, long past when the second comes, cuts
      // nothing.
      {"frames further apart than one deadline",
       {{frame("a")}, {frame("b"), 250ms}, {frame("c"), 250ms}},
       3,
       {"a", "b", "c"}},
      // A frame not whole by its deadline is absent, and so is everything after it.
      {"a silent peer",
       {{frame("late").substr(0, 3)}, {frame("late").substr(3), 700ms}},
       2,
       {"absent", "absent"}},
      {"the end of the stream inside a frame",
       {{frame("cut").substr(0, 5)}, {"", 0ms, true}},
       1,
       {"absent"}},
      {"the end of the stream between frames",
       {{frame("last")}, {"", 0ms, true}},
       2,
       {"last", "absent"}},
      {"a declared length beyond the largest payload", {{tooLong}}, 1, {"absent"}},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(readWhilePeerPlays(c.steps, c.frames, 400ms), c.expected) << c.what;
    EXPECT_LT(Clock::now() - start, 3s) << c.what;
  }
}

}  // namespace

}  // namespace velmora
