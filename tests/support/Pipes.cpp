/*
 * Moves text over raw descriptors: close-on-exec pipes, writes that carry on after being cut
 * short, and a reader that splits an incoming stream into lines. The reader keeps one buffer,
 * appended to from the descriptor and consumed from the front by next(), so bytes that arrive past
 * one newline wait for the next call. A read that gives nothing or fails marks the stream as ended
 * for good.
 */
#include "support/Pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora {

namespace Pipes {

Pipe make() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write() may take only part of the text; the loop goes on with what remains.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LineReader::fill(double seconds) {
  if (ended_) return false;
  pollfd wait{fd_, POLLIN, 0};
  const int ready = ::poll(&wait, 1, static_cast<int>(seconds * 1000));
  if (ready <= 0) return false;
  char bytes[4096];
  const ssize_t n = ::read(fd_, bytes, sizeof bytes);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffered_.append(bytes, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> LineReader::next(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The buffer is searched before the clock is read, so a line already here is returned even
    // with no time left.
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const double left =
        std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !fill(left)) return std::nullopt;
  }
}

bool LineReader::ended(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ended_) {
    const double left =
        std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // The result is not needed: a time-out and the end both give false, and the loop condition
    // tells them apart.
    fill(left);
  }
  return true;
}

}  // namespace Pipes

}  // namespace velmora
