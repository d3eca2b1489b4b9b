// ProcessHandle: a descriptor that names one process, opened from its process id. Once open it
// keeps naming that process, even after the process has ended and its id has passed to another
// one: a signal sent or a wait made through it reaches that process or nothing. The handle
// becomes readable when the process has ended.
//
//   UniqueFd handle = ProcessHandle::open(pid);
//   if (!handle) return std::nullopt;  // no such process (or no handles on this system)
#pragma once

#include <sys/types.h>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace ProcessHandle {

// A close-on-exec, blocking handle on the process `pid`, or an empty one when there is no such
// process or none can be opened. The id must still name the intended process when this is
// called (for a child: not yet reaped).
UniqueFd open(pid_t pid);

}  // namespace ProcessHandle

}  // namespace velmora
