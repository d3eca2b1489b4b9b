// Terminal: terminals and pseudo-terminals, for giving a tool a terminal of its own.
//
//   auto pair = Terminal::openPseudo();
//   Process::Options options;
//   options.input = options.output = options.errors = pair->terminal.get();
//   options.terminal = true;
//   ... read what the tool shows from pair->controller, write what is typed to it ...
//
// Every descriptor given is close-on-exec and owned by the caller.
#pragma once

#include <memory>
#include <optional>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace Terminal {

// Whether `fd` is open on a terminal (of any kind).
bool isTerminal(int fd);

// A new pseudo-terminal: `controller` stays with this process (what is written to it is typed,
// what the terminal shows is read from it; reading it fails once no `terminal` end is open any
// more and everything shown has been read), `terminal` is the end a program uses as its
// terminal. Opening it does not make it this process's controlling terminal.
struct PseudoTerminal {
  UniqueFd controller;
  UniqueFd terminal;
};
std::optional<PseudoTerminal> openPseudo();

// A new opening of the terminal `fd` is open on, that does not become this process's
// controlling terminal: what is set on it (such as non-blocking mode) leaves the opening others
// share unchanged. Empty when it cannot be opened.
UniqueFd reopen(int fd);

// A terminal's size in character cells.
struct Size {
  unsigned short rows = 0;
  unsigned short columns = 0;
  bool operator==(const Size&) const = default;
};
// The size of the terminal `fd` is open on (for a pseudo-terminal, also through its
// controller); absent when `fd` is no terminal.
std::optional<Size> size(int fd);
// Sets the size of the terminal `fd` is open on; through a pseudo-terminal's controller, its
// foreground process group is told (SIGWINCH) when the size changes. False on failure.
bool resize(int fd, Size size);

// A terminal in raw mode: what is typed comes byte for byte, nothing is echoed, no key sends a
// signal, and output is passed as written. The terminal's earlier mode is set back when the
// object goes away (even when the terminal has gone by then, without a complaint). Move-only.
class RawMode {
 public:
  // Switches the terminal `fd` is open on to raw mode; absent when it is no terminal or its
  // mode cannot be changed. `fd` must stay open as long as the object lives.
  static std::optional<RawMode> start(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

 private:
  struct Saved;
  explicit RawMode(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;  // the terminal and its earlier mode; null once moved from
};

}  // namespace Terminal

}  // namespace velmora
