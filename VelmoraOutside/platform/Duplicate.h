// duplicate: a second descriptor for what a descriptor is open on, to hand to an owner that
// closes it (such as the streams handed to a run), while the caller keeps its own.
#pragma once

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

// A new descriptor sharing the opening of `fd`, close-on-exec; empty on failure (`fd` is not
// open, or no descriptor is left).
UniqueFd duplicate(int fd);

}  // namespace velmora
