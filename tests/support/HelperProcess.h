// HelperProcess: the real helper program started for a TempHome (its user database entry
// faked with nss_wrapper), killed when the object goes away.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace velmora {

class HelperProcess {
 public:
  // Starts `program` (default: the helper built with the tests) for `home`, with `environment`
  // added; XDG_RUNTIME_DIR is empty (no Flatpak place) unless `environment` sets it. Does not
  // wait for it to listen.
  HelperProcess(const TempHome& home, std::vector<std::string> environment = {},
                std::optional<int> maxOpenFiles = std::nullopt,
                const std::string& program = VELMORA_HELPER_PROGRAM);

  // Waits (up to `seconds`) until the helper answers `hello`; false when it never does.
  bool waitUntilServing(double seconds = 20);

  ChildProcess& process() { return *process_; }

  // Facts read from /proc about the running helper.
  std::size_t openDescriptors() const;
  // openDescriptors() once it has stayed the same for `steadyChecks` checks 10 ms apart
  // (waiting at most 10 s), so that connections being closed have gone.
  std::size_t settledDescriptors(int steadyChecks = 10) const;
  // The process ids of its children (running or not yet reaped), separated by spaces.
  std::string children() const;
  // Its resident memory now, and the most it has had, in KiB (0 when unreadable).
  std::size_t residentKiB() const;
  std::size_t peakResidentKiB() const;

 private:
  std::string socketPath_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velmora
