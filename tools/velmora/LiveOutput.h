// LiveOutput: how `velmora run` passes a tool's output on while the tool runs: each stream to
// its own (standard output to standard output, standard error to standard error) byte for byte,
// or with --json one JSON object per line for each piece and for the end:
//
//   {"event":"output","stream":"stdout","text":"working...\n"}
//   {"event":"output","stream":"stderr","text":"warning\n"}
//   {"event":"end","status":0}
//
// "text" is the piece as UTF-8; a character split between two pieces is written whole with the
// second, and ill-formed bytes become U+FFFD. An end without a status has "status":null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/messages/HelperMessages.h"

namespace velmora {

class LiveOutput {
 public:
  explicit LiveOutput(bool json) : json_(json) {}

  // Passes on the next `bytes` the tool wrote to `stream`; false when they could not be written
  // (the reader of this process's output has gone).
  bool take(RunStream stream, std::span<const std::uint8_t> bytes);

  // Ends the output: with --json, writes what is left of split characters and the end event.
  bool end(std::optional<std::int32_t> status);

 private:
  bool writeEvent(RunStream stream, Bytes& pending, std::span<const std::uint8_t> bytes, bool last);

  const bool json_;
  Bytes pendingOutput_;  // the start of a character split off the end of the last piece
  Bytes pendingErrors_;
};

}  // namespace velmora
