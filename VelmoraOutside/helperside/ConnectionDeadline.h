// ConnectionDeadline: ends a connection's wait for its peer at a set time. While the object
// lives, the connected socket is shut down both ways once its deadline has passed: a pending or
// later read then sees the end of the stream and a write fails, so whoever serves the connection
// stops waiting, finishes and closes it. One watcher thread, "Velmora Timeout", keeps the
// deadlines of the whole process; a deadline costs no thread and no descriptor of its own.
//
//   ConnectionDeadline deadline(fd, std::chrono::steady_clock::now() + 30s);
//   ... read from fd, waiting as long as needed ...
//   // leaving the scope before the deadline leaves the socket alone
#pragma once

#include <atomic>
#include <chrono>
#include <map>

namespace velmora {

class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `fd`, a connected socket. REQUIRES: `fd` stays open while the object lives. When the
  // watcher thread cannot be started, the socket is shut down at once (no connection is ever
  // left without its deadline).
  ConnectionDeadline(int fd, Clock::time_point deadline);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // True once the deadline has passed and the socket has been shut down.
  bool passed() const { return passed_.load(std::memory_order_acquire); }

 private:
  friend class ConnectionDeadlineWatcher;

  const int fd_;
  std::multimap<Clock::time_point, ConnectionDeadline*>::iterator entry_;
  std::atomic<bool> passed_{false};
};

}  // namespace velmora
