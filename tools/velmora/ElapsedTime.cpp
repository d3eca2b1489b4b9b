/*
 * Draws a running-time line on standard error from a chain of one-second timers, each handler
 * arming the next. shown_ records whether the line is on screen, so the clearing codes are written
 * only when there is something to clear.
 */
#include "ElapsedTime.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velmora {

namespace {

void writeToErrors(const std::string& text) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

ElapsedTime::ElapsedTime(const asio::any_io_executor& executor, bool wanted)
    : timer_(executor), start_(std::chrono::steady_clock::now()) {
  if (wanted && ::isatty(STDERR_FILENO) == 1) waitForNextSecond();
}

void ElapsedTime::stop() {
  stopped_ = true;
  timer_.cancel();
  if (shown_) writeToErrors("\r\033[K");
  shown_ = false;
}

void ElapsedTime::makeWayForOutput(bool endsLine) {
  if (shown_) writeToErrors("\r\033[K");
  shown_ = false;
  atLineStart_ = endsLine;
}

void ElapsedTime::waitForNextSecond() {
  // Counted from start_ rather than from now, so late handlers do not add up to drift.
  timer_.expires_at(start_ + std::chrono::seconds(seconds_ + 1));
  timer_.async_wait([this](asio::error_code error) {
    // cancel() cannot recall a handler that is already queued without an error; stopped_ catches
    // that one.
    if (error || stopped_) return;
    ++seconds_;
    if (!atLineStart_) {
      waitForNextSecond();
      return;
    }
    char line[64];
    if (seconds_ < 60) {
      std::snprintf(line, sizeof line, "\rvelmora: running, %ld s\033[K", seconds_);
    } else {
      // 75 seconds show as 1:15.
      std::snprintf(line, sizeof line, "\rvelmora: running, %ld:%02ld\033[K", seconds_ / 60,
                    seconds_ % 60);
    }
    writeToErrors(line);
    shown_ = true;
    waitForNextSecond();
  });
}

}  // namespace velmora
