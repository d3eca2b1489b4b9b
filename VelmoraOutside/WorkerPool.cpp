#include "VelmoraOutside/WorkerPool.h"

#include <system_error>
#include <thread>

#include "VelmoraOutside/platform/ThisThread.h"

namespace velmora {

WorkerPool::WorkerPool(std::string threadName, std::size_t maxThreads,
                       std::chrono::milliseconds idleLifetime)
    : threadName_(std::move(threadName)), maxThreads_(maxThreads), idleLifetime_(idleLifetime) {}

WorkerPool::~WorkerPool() {
  std::unique_lock guard(lock_);
  stopping_ = true;
  jobQueued_.notify_all();
  workerEnded_.wait(guard, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock guard(lock_);
  jobs_.push_back(std::move(job));
  // Every idle worker takes one queued job; only jobs beyond those need another worker.
  if (jobs_.size() <= idle_) {
    guard.unlock();  // so that the worker woken does not wait for the lock at once
    jobQueued_.notify_one();
    return;
  }
  if (threads_ < maxThreads_) {
    try {
      std::thread(&WorkerPool::work, this).detach();
      ++threads_;
      return;
    } catch (const std::system_error&) {
      // No thread now: a running worker takes the job, or, without one, this thread runs it.
    }
  }
  if (threads_ > 0) return;
  std::function<void()> mine = std::move(jobs_.back());
  jobs_.pop_back();
  guard.unlock();
  mine();
}

void WorkerPool::work() {
  ThisThread::setName(threadName_);
  std::unique_lock guard(lock_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      job = nullptr;  // whatever the job held goes before the lock is taken again
      guard.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        jobQueued_.wait_for(guard, idleLifetime_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  if (--threads_ == 0) workerEnded_.notify_all();
}

}  // namespace velmora
