/*
 * Gathers a pseudo-terminal's output in shown_ and lets a test wait for text in it. Both waits
 * turn their seconds into one fixed deadline and call readSome() with the time left, so output
 * that trickles in does not prolong them. Only waitFor() takes text out of shown_; waitForClose()
 * leaves what it reads there.
 */
#include "support/TerminalScreen.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora {

namespace {

std::chrono::steady_clock::time_point deadlineIn(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

double secondsUntil(std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
}

}  // namespace

TerminalScreen::Read TerminalScreen::readSome(double seconds) {
  if (seconds <= 0) return Read::nothing;
  pollfd ready{controller_, POLLIN, 0};
  // The cast cuts off fractions, so 1 is added: 0.0004 s gives 0 + 1 = 1 ms rather than a poll
  // that returns at once.
  if (::poll(&ready, 1, static_cast<int>(seconds * 1000) + 1) <= 0) return Read::nothing;
  char buffer[4096];
  const ssize_t count = ::read(controller_, buffer, sizeof buffer);
  // An interrupted read counts as progress, so the caller loops and works out its remaining time
  // again.
  if (count < 0 && errno == EINTR) return Read::some;
  if (count <= 0) return Read::closed;  // EIO: no program's end is open any more
  shown_.append(buffer, static_cast<std::size_t>(count));
  return Read::some;
}

std::optional<std::string> TerminalScreen::waitFor(const std::string& expected, double seconds) {
  const auto end = deadlineIn(seconds);
  for (;;) {
    // Searching comes before reading, so text kept from an earlier call is found without waiting.
    const auto found = shown_.find(expected);
    if (found != std::string::npos) {
      std::string before = shown_.substr(0, found);
      shown_.erase(0, found + expected.size());
      return before;
    }
    if (readSome(secondsUntil(end)) != Read::some) return std::nullopt;
  }
}

bool TerminalScreen::waitForClose(double seconds) {
  const auto end = deadlineIn(seconds);
  for (;;) {
    const Read read = readSome(secondsUntil(end));
    if (read != Read::some) return read == Read::closed;
  }
}

void TerminalScreen::type(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    const ssize_t written = ::write(controller_, keys.data() + done, keys.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace velmora
