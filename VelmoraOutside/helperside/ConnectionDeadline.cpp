#include "VelmoraOutside/helperside/ConnectionDeadline.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/ThisThread.h"

namespace velmora {

// The deadlines of every connection of the process, earliest first, and the thread that acts on
// them. Made on first use and never destroyed, so that the thread never outlives it.
class ConnectionDeadlineWatcher {
 public:
  static ConnectionDeadlineWatcher& shared() {
    static NeverDestroyed<ConnectionDeadlineWatcher> watcher;
    return *watcher;
  }

  void add(ConnectionDeadline& deadline, ConnectionDeadline::Clock::time_point when) {
    std::lock_guard guard(lock_);
    if (!started_) {
      try {
        std::thread(&ConnectionDeadlineWatcher::watch, this).detach();
        started_ = true;
      } catch (const std::system_error&) {
        expire(deadline);
        return;
      }
    }
    deadline.entry_ = pending_.emplace(when, &deadline);
    // The watcher only needs waking for a deadline before the time it sleeps until (it never
    // wakes early for deadlines that have gone), so a steady stream of connections with the same
    // time limit costs no wake-up each.
    if (when < wakeAt_) changed_.notify_one();
  }

  void remove(ConnectionDeadline& deadline) {
    std::lock_guard guard(lock_);
    if (!deadline.passed()) pending_.erase(deadline.entry_);
  }

 private:
  friend class NeverDestroyed<ConnectionDeadlineWatcher>;
  ConnectionDeadlineWatcher() = default;

  // Shuts the connection's socket down. REQUIRES: `lock_` held, so its owner cannot close the
  // descriptor meanwhile.
  static void expire(ConnectionDeadline& deadline) {
    ::shutdown(deadline.fd_, SHUT_RDWR);
    deadline.passed_.store(true, std::memory_order_release);
  }

  void watch() {
    ThisThread::setName("Velmora Timeout");
    std::unique_lock guard(lock_);
    for (;;) {
      if (pending_.empty()) {
        wakeAt_ = ConnectionDeadline::Clock::time_point::max();
        changed_.wait(guard);
        continue;
      }
      const auto first = pending_.begin();
      // A copy: the entry may go while the lock is released during the wait.
      const ConnectionDeadline::Clock::time_point when = first->first;
      if (when > ConnectionDeadline::Clock::now()) {
        wakeAt_ = when;
        changed_.wait_until(guard, when);
        continue;
      }
      expire(*first->second);
      pending_.erase(first);
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::multimap<ConnectionDeadline::Clock::time_point, ConnectionDeadline*> pending_;
  // When the watcher wakes next by itself (never, while it has nothing to watch).
  ConnectionDeadline::Clock::time_point wakeAt_ = ConnectionDeadline::Clock::time_point::max();
  bool started_ = false;
};

ConnectionDeadline::ConnectionDeadline(int fd, Clock::time_point deadline) : fd_(fd) {
  ConnectionDeadlineWatcher::shared().add(*this, deadline);
}

ConnectionDeadline::~ConnectionDeadline() {
  ConnectionDeadlineWatcher::shared().remove(*this);
}

}  // namespace velmora
