// RunResult: what one tool run came to, as the helper's work produces it and the application
// sees it (applications name it velmora::Outside::RunResult).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

// The result of one tool run as the application sees it.
struct RunResult {
  std::optional<std::int32_t> status;  // exit code, or the number of the ending signal
  Bytes output;                        // everything the tool wrote to its captured streams

  // `output` decoded as UTF-8, each ill-formed sequence replaced by U+FFFD; nothing else
  // changed.
  std::string text() const;
};

}  // namespace velmora
