// LiveOutput: how `velmora run` passes a tool's output on while the tool runs: each stream to
// its own (standard output to standard output, standard error to standard error) byte for byte,
// or with --json one JSON object per line on standard output for each piece and for the end:
//
//   {"event":"output","stream":"stdout","text":"working...\n"}
//   {"event":"output","stream":"stderr","text":"warning\n"}
//   {"event":"end","status":0,"endedBySignal":false}
//
// With --json the run hands on whole lines (Outside::RunOutputPieces::wholeLines), and each
// output event carries one of them: "text" is one line of the stream, its "\n" included (a line
// longer than 1 MiB comes in parts cut between characters; the unfinished end of a stream comes
// last, before the end event), as UTF-8 with ill-formed bytes as U+FFFD. So a reader of JSON
// Lines may take each event's text as a line. The end carries "status" (null when the run gave
// none), "endedBySignal" when it is known and "stoppedBy" ("timeLimit" or "cancel") when
// something asked the tool to stop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

class LiveOutput {
 public:
  explicit LiveOutput(bool json) : json_(json) {}

  // Passes on the next `bytes` the tool wrote to `stream`. False once standard output could not
  // be written (its reader has gone, its device is full): then nothing more is passed on.
  // Standard error that cannot be written is dropped from then on, and the run goes on.
  bool take(RunStream stream, std::span<const std::uint8_t> bytes);

  // Ends the output: with --json, writes the end event for `result`. False when standard
  // output could not be written (now or before).
  bool end(const Outside::RunResult& result);

  // The error number of the failed write to standard output, once take or end gave false.
  int failure() const { return failure_; }

 private:
  // Writes one output event for `bytes` of `stream`.
  bool writeEvent(RunStream stream, std::span<const std::uint8_t> bytes);
  // Writes all of `bytes` to standard output; false (noting why) when it could not.
  bool toOutput(std::span<const std::uint8_t> bytes);

  const bool json_;
  bool errorsWritable_ = true;
  int failure_ = 0;  // set once standard output has failed
};

}  // namespace velmora
