// InstanceLock: an exclusive lock on a file, held for as long as the object lives (and by no
// child process), so that only one program at a time serves a given socket.
#pragma once

#include <optional>
#include <string>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class InstanceLock {
 public:
  enum class Outcome { acquired, heldElsewhere, failed };

  // Creates the lock file at `path` (mode 0600) if needed and tries to take the lock without
  // waiting. `*outcome` says what happened; the lock is present only when acquired.
  static std::optional<InstanceLock> acquire(const std::string& path, Outcome* outcome);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace velmora
