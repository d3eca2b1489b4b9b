/*
 * Copies a descriptor, close-on-exec from the start; empty on failure.
 */
#include "VelmoraOutside/platform/Duplicate.h"

#include <fcntl.h>

namespace velmora {

UniqueFd duplicate(int fd) {
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace velmora
