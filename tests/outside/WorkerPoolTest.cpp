#include "VelmoraOutside/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>

namespace velmora {

namespace {

// The threads of this process named after the pools of these tests.
std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    count += name == "Test Worker";
  }
  return count;
}

// The same once it is `expected` (it waits up to 5 seconds for ending
// threads to be gone).
std::size_t threadsSettlingAt(std::size_t expected) {
  for (int wait = 0; wait < 500 && threadsOfThisProcess() != expected; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threadsOfThisProcess();
}

TEST(WorkerPoolTest, BlockedJobsGetThreadsUpToTheMaximumAndTheRestWait) {
  const std::size_t before = threadsOfThisProcess();
  std::atomic<int> running = 0, ran = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    WorkerPool pool("Test Worker", 4, std::chrono::milliseconds(50));
    for (int i = 0; i < 10; ++i) {
      pool.submit([&] {
        ++running;
        released.wait();
        ++ran;
      });
    }
    while (running < 4)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running, 4);  // the other six wait for a free worker
    EXPECT_EQ(threadsOfThisProcess(), before + 4);
    release.set_value();
  }  // waits for every job
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(threadsSettlingAt(before), before);
}

TEST(WorkerPoolTest, IdleWorkersEndAndNewJobsStartNewOnes) {
  const std::size_t before = threadsOfThisProcess();
  WorkerPool pool("Test Worker", 8, std::chrono::milliseconds(20));
  for (int round = 0; round < 3; ++round) {
    std::latch done(8);
    std::latch started(8);
    for (int i = 0; i < 8; ++i) {
      pool.submit([&] {
        started.arrive_and_wait();  // all eight at once: each needs a worker of its own
        done.count_down();
      });
    }
    done.wait();
    EXPECT_EQ(threadsSettlingAt(before), before) << "round " << round;
  }
}

}  // namespace

}  // namespace velmora
