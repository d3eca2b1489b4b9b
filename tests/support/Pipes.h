// Pipes: the application's ends of a conversation with a tool whose standard streams it hands
// over: pipes to hand, and the lines that come back through one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace Pipes {

// A new pipe, both ends close-on-exec; both empty when none could be made.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe make();

// Writes all of `text` to `fd`; false when it could not.
bool writeAll(int fd, std::string_view text);

// The lines that arrive on a descriptor, one at a time.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line (without its newline), waiting up to `seconds` for it; absent at the end of
  // the stream (then rest() holds what came after the last newline) or when none came in time.
  std::optional<std::string> next(double seconds = 30);
  // True once the stream has ended, waiting up to `seconds`; what came meanwhile stays buffered.
  bool ended(double seconds = 30);
  const std::string& rest() const { return buffered_; }

 private:
  // Reads what is there within `seconds`; false at the end of the stream or on time-out.
  bool fill(double seconds);

  int fd_;
  std::string buffered_;
  bool ended_ = false;
};

}  // namespace Pipes

}  // namespace velmora
