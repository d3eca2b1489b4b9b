/*
 * Joins a person's terminal to a new pseudo-terminal by copying bytes between two descriptors in
 * two independent coroutines, one for each direction. A signal handler and a repeating timer both
 * copy the window size across, each arming itself again after it runs. The calls go in order:
 * start(), handing over terminal(), begin(), then finish(). Reading from the controller fails once
 * the tool's side has closed, which ends passShown() and wakes finish().
 */
#include "TerminalRelay.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <csignal>

namespace velmora {

namespace {

// Gives the tool's terminal (through its controller) the size of the person's terminal.
void copySize(int controller) {
  if (auto size = Terminal::size(STDIN_FILENO)) Terminal::resize(controller, *size);
}

}  // namespace

// Raw mode comes last, so a failure in an earlier step returns null with the person's terminal
// mode untouched.
std::unique_ptr<TerminalRelay> TerminalRelay::start(const asio::any_io_executor& executor) {
  // An opening of its own, so that the non-blocking mode the relay sets never reaches the
  // opening the person's shell shares.
  UniqueFd person = Terminal::reopen(STDIN_FILENO);
  if (!person) return nullptr;
  auto terminal = Terminal::openPseudo();
  if (!terminal) return nullptr;
  copySize(terminal->controller.get());
  auto raw = Terminal::RawMode::start(STDIN_FILENO);
  if (!raw) return nullptr;
  return std::unique_ptr<TerminalRelay>(
      new TerminalRelay(executor, std::move(*terminal), std::move(person), std::move(*raw)));
}

// Each release() hands the descriptor to its stream_descriptor, which closes it from then on. raw_
// is declared first and so destroyed last, after both descriptors have closed.
TerminalRelay::TerminalRelay(const asio::any_io_executor& executor,
                             Terminal::PseudoTerminal terminal, UniqueFd person,
                             Terminal::RawMode raw)
    : raw_(std::move(raw)),
      terminal_(std::move(terminal.terminal)),
      controller_(executor, terminal.controller.release()),
      person_(executor, person.release()),
      resizes_(executor, SIGWINCH),
      sizeCheck_(executor),
      shownAll_(executor, std::chrono::steady_clock::time_point::max()) {}

TerminalRelay::~TerminalRelay() {
  stop();
}

void TerminalRelay::begin() {
  // While this process held its own end open, reading the controller would not report the tool's
  // end closing, and finish() would wait out its whole limit.
  terminal_.reset();
  waitForResize();
  lookAtSizeLater();
  asio::co_spawn(controller_.get_executor(), passTyped(), asio::detached);
  asio::co_spawn(controller_.get_executor(), passShown(), asio::detached);
}

asio::awaitable<void> TerminalRelay::finish(std::chrono::milliseconds most) {
  // The flag is needed because cancelling a timer nobody waits on leaves no trace: had passShown()
  // ended earlier, this wait would run to its limit. With a limit of 2000 ms and output ending
  // after 300 ms, the wait ends at 300 ms.
  if (!shownEnded_) {
    shownAll_.expires_after(most);
    asio::error_code ignored;
    co_await shownAll_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  stop();
}

// Runs a second time from the destructor after finish(), when there is nothing left to cancel or
// close.
void TerminalRelay::stop() {
  asio::error_code ignored;
  resizes_.cancel(ignored);
  sizeCheck_.cancel();
  controller_.close(ignored);
  person_.close(ignored);
}

void TerminalRelay::waitForResize() {
  resizes_.async_wait([this](asio::error_code error, int) {
    // Cancelling in stop() arrives here as an error, which ends the chain of waits.
    if (error) return;
    if (controller_.is_open()) copySize(controller_.native_handle());
    waitForResize();
  });
}

void TerminalRelay::lookAtSizeLater() {
  sizeCheck_.expires_after(std::chrono::milliseconds(500));
  sizeCheck_.async_wait([this](asio::error_code error) {
    if (error || !controller_.is_open()) return;
    // The tool is told only of a size that changed.
    copySize(controller_.native_handle());
    lookAtSizeLater();
  });
}

asio::awaitable<void> TerminalRelay::passTyped() {
  std::array<char, 4096> buffer;
  for (;;) {
    asio::error_code error;
    const std::size_t count = co_await person_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;  // the person's terminal has gone, or the relay stopped
    // Writes the whole count before the buffer is reused: if 3 of 10 bytes are accepted, the other
    // 7 follow before the next read.
    co_await asio::async_write(controller_, asio::buffer(buffer.data(), count),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

asio::awaitable<void> TerminalRelay::passShown() {
  std::array<char, 16384> buffer;
  for (;;) {
    asio::error_code error;
    const std::size_t count = co_await controller_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    // EIO once every end of the tool's terminal has closed and all it showed has been read.
    if (error) break;
    co_await asio::async_write(person_, asio::buffer(buffer.data(), count),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  // Set before the cancel, so that a finish() called later skips its wait.
  shownEnded_ = true;
  shownAll_.cancel();
}

}  // namespace velmora
