// RunResult: what one tool run came to, as the helper's work produces it and the application
// sees it (applications name it velmora::Outside::RunResult).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

// The result of one tool run as the application sees it.
struct RunResult {
  // What asked a tool to stop before it ended by itself: its time limit, a cancel, or its
  // output growing past what one reply carries (a run that is not streamed).
  enum class Stop { timeLimit, cancel, outputLimit };

  std::optional<std::int32_t> status;  // exit code, or the number of the ending signal
  Bytes output;                        // everything the tool wrote to its captured streams
  // Whether `status` is the number of the signal that ended the tool; absent when unknown (a
  // helper that predates it does not tell).
  std::optional<bool> endedBySignal = std::nullopt;
  // What first asked the tool to stop; absent when nothing did (or
  // a helper that predates it does not tell). Set even when the tool then ended by itself.
  std::optional<Stop> stoppedBy = std::nullopt;

  // `output` decoded as UTF-8, each ill-formed sequence replaced by U+FFFD; nothing else
  // changed.
  std::string text() const;
};

// The text that names `stop` in a reply (HelperReply::kTimeLimit, kCancel, kOutputLimit).
std::string_view stopName(RunResult::Stop stop);
// The stop `name` names; absent for a text that names none.
std::optional<RunResult::Stop> stopNamed(std::string_view name);

}  // namespace velmora
