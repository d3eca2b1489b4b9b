// ElapsedTime: while standard error is a terminal, a line there that shows how long a run has
// lasted: from its first second on, updated every second, cleared when the run ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

namespace velmora {

class ElapsedTime {
 public:
  // Starts counting now; shows the line through timers on `executor` when `wanted` (and standard
  // error is a terminal).
  ElapsedTime(const asio::any_io_executor& executor, bool wanted);
  ElapsedTime(const ElapsedTime&) = delete;
  ElapsedTime& operator=(const ElapsedTime&) = delete;

  // Stops, and clears the line when it was shown. Call it before anything else is written.
  void stop();

 private:
  void waitForNextSecond();

  asio::steady_timer timer_;
  const std::chrono::steady_clock::time_point start_;
  long seconds_ = 0;
  bool shown_ = false;
  bool stopped_ = false;
};

}  // namespace velmora
