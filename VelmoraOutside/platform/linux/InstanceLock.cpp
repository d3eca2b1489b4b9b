/*
 * Takes an exclusive flock on a file, created if missing, without waiting, and moves the
 * descriptor that holds it into the returned object.
 */
#include "VelmoraOutside/platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

std::optional<InstanceLock> InstanceLock::acquire(const std::string& path, Outcome* outcome) {
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (!fd) {
    *outcome = Outcome::failed;
    return std::nullopt;
  }
  // flock belongs to the open file description, so a second acquire within this process also gets
  // heldElsewhere.
  if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    *outcome = errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::failed;
    return std::nullopt;
  }
  *outcome = Outcome::acquired;
  return InstanceLock(std::move(fd));
}

}  // namespace velmora
