// A pidfd (Linux 5.3).
#include "VelmoraOutside/platform/ProcessHandle.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

namespace ProcessHandle {

UniqueFd open(pid_t pid) {
  // The C library's pidfd_open lacks C linkage in Debian 12's headers; the call itself gives a
  // close-on-exec descriptor.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace ProcessHandle

}  // namespace velmora
