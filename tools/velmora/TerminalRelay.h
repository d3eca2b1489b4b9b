// TerminalRelay: a terminal of its own for a tool run from a person's terminal, joined to that
// terminal as `ssh -t` does. The person's terminal is the controlling terminal of their shell's
// session and cannot become the tool's, so the tool gets a new pseudo-terminal: what the person
// types goes to it byte for byte (a Ctrl-C too, which the tool's terminal turns into SIGINT for
// the tool), what it shows goes to the person's terminal, and the person's terminal's size is
// its size, also after each resize (the tool gets SIGWINCH). A resize is seen at velmora's own
// SIGWINCH, and by looking at the size twice a second, as no SIGWINCH comes when velmora is not
// in the foreground of that terminal (inside a sandbox that gave it a session of its own).
//
// While the relay lives, the person's terminal is in raw mode; its earlier mode is set back when
// the relay goes away, on every way out that lets this process run its destructors.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "VelmoraOutside/platform/Terminal.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class TerminalRelay {
 public:
  // Makes the tool's terminal, sized as the person's terminal on standard input, and switches
  // the person's terminal to raw mode; absent when standard input is no terminal or either step
  // fails (then nothing is changed).
  static std::unique_ptr<TerminalRelay> start(const asio::any_io_executor& executor);
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;
  ~TerminalRelay();

  // The tool's terminal, to be duplicated for handing over. REQUIRES: before begin().
  int terminal() const { return terminal_.get(); }

  // Starts passing what is typed, shown and resized, and lets go of this process's own end of
  // the tool's terminal, so that the terminal closes once the tool's ends have closed.
  void begin();

  // Waits until everything the tool's terminal showed has been passed on (its ends have all
  // closed), but no longer than `most` (a process the tool left behind may hold it open), then
  // stops passing.
  asio::awaitable<void> finish(std::chrono::milliseconds most);

 private:
  TerminalRelay(const asio::any_io_executor& executor, Terminal::PseudoTerminal terminal,
                UniqueFd person, Terminal::RawMode raw);
  asio::awaitable<void> passTyped();
  asio::awaitable<void> passShown();
  void waitForResize();
  void lookAtSizeLater();
  void stop();

  Terminal::RawMode raw_;
  UniqueFd terminal_;                          // this process's end, until begin()
  asio::posix::stream_descriptor controller_;  // the tool's terminal's controller
  asio::posix::stream_descriptor person_;      // an opening of the person's own
  asio::signal_set resizes_;                   // SIGWINCH
  asio::steady_timer sizeCheck_;               // the next look at the person's terminal's size
  asio::steady_timer shownAll_;                // cancelled once passShown() has ended
  bool shownEnded_ = false;
};

}  // namespace velmora
