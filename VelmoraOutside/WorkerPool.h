// WorkerPool: threads for blocking work (socket exchanges, calls to the session bus), so that
// such waits never hold the threads of an event loop or of the shared task pool.
//
//   WorkerPool pool("Velmora Client", 64, std::chrono::seconds(10));
//   pool.submit([] { ... blocking calls ... });
//
// A job starts at once on an idle worker or, while fewer than `maxThreads` workers exist, on a
// new one; otherwise it waits for the first worker that becomes free. A worker that stays idle
// for `idleLifetime` ends, so an unused pool holds no thread. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace velmora {

class WorkerPool {
 public:
  // REQUIRES: maxThreads >= 1.
  WorkerPool(std::string threadName, std::size_t maxThreads,
             std::chrono::milliseconds idleLifetime);
  // Lets the queued and running jobs finish and waits until every worker has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker. When the system gives no thread and no worker exists, runs it on
  // the calling thread before returning, so that every job runs. REQUIRES: `job` does not throw.
  void submit(std::function<void()> job);

 private:
  // A worker's body: takes jobs until it has been idle for idleLifetime_ or the pool stops.
  void work();

  const std::string threadName_;
  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleLifetime_;

  std::mutex lock_;                    // guards everything below
  std::condition_variable jobQueued_;  // a job was queued, or the pool stops
  std::condition_variable workerEnded_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;  // workers that have not ended
  std::size_t idle_ = 0;     // workers waiting for a job
  bool stopping_ = false;
};

}  // namespace velmora
