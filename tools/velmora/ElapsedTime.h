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

  // Clears the line when it is shown, before the run's output is passed on to the terminal; the
  // line comes back at the next second only when that output ended a line (`endsLine`), so that
  // it never overwrites a line the tool has begun.
  void makeWayForOutput(bool endsLine);

 private:
  void waitForNextSecond();

  asio::steady_timer timer_;
  const std::chrono::steady_clock::time_point start_;
  long seconds_ = 0;
  bool shown_ = false;
  bool stopped_ = false;
  bool atLineStart_ = true;  // the output passed on so far ended a line, or there was none
};

}  // namespace velmora
