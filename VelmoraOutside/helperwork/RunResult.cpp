/*
 * Turns a run's raw output into well-formed text, and the reason it was stopped into its reply
 * name and back. The reverse look-up compares against the forward one, so both directions share
 * one set of names.
 */
#include "VelmoraOutside/helperwork/RunResult.h"

#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

std::string RunResult::text() const {
  return Utf8::replacingIllFormed(textOf(output));
}

std::string_view stopName(RunResult::Stop stop) {
  switch (stop) {
    case RunResult::Stop::timeLimit:
      return HelperReply::kTimeLimit;
    case RunResult::Stop::cancel:
      return HelperReply::kCancel;
    case RunResult::Stop::outputLimit:
      return HelperReply::kOutputLimit;
  }
  return {};
}

std::optional<RunResult::Stop> stopNamed(std::string_view name) {
  // A stop left out of this list would be written but read back as absent.
  for (const auto stop :
       {RunResult::Stop::timeLimit, RunResult::Stop::cancel, RunResult::Stop::outputLimit}) {
    if (name == stopName(stop)) return stop;
  }
  return std::nullopt;
}

}  // namespace velmora
