// HelperProcess: the real helper program started for a TempHome (its user database entry
// faked with nss_wrapper), killed when the object goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempHome.h"

class HelperProcess {
 public:
  // Starts `program` (default: the helper built with the tests) for `home`, with `environment`
  // added. Does not wait for it to listen.
  HelperProcess(const TempHome& home, std::vector<std::string> environment = {},
                std::optional<int> maxOpenFiles = std::nullopt,
                const std::string& program = VELMORA_HELPER_PROGRAM);

  // Waits (up to `seconds`) until the helper answers `hello`; false when it never does.
  bool waitUntilServing(double seconds = 20);

  ChildProcess& process() { return *process_; }

 private:
  std::string socketPath_;
  std::unique_ptr<ChildProcess> process_;
};
