// TerminalScreen: what a program shows on a pseudo-terminal, read by a test from its controller.
#pragma once

#include <optional>
#include <string>

namespace velmora {

class TerminalScreen {
 public:
  // REQUIRES: `controller` is a pseudo-terminal's controller that outlives this object.
  explicit TerminalScreen(int controller) : controller_(controller) {}

  // Reads until what has been shown since the last call that found something holds `expected`
  // (up to `seconds`); what was shown before it, or absent when it did not come. What came after
  // `expected` is kept for the next call.
  std::optional<std::string> waitFor(const std::string& expected, double seconds = 30);

  // Reads until the terminal has no program's end open any more (up to `seconds`): whether it
  // closed.
  bool waitForClose(double seconds = 30);

  // Everything shown and not yet consumed by waitFor, for failure messages.
  const std::string& shown() const { return shown_; }

  // Types `keys`.
  void type(const std::string& keys);

 private:
  enum class Read { some, closed, nothing };
  // Reads what comes within `seconds`.
  Read readSome(double seconds);

  int controller_;
  std::string shown_;
};

}  // namespace velmora
