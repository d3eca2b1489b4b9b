// The tool runner: HelperWork::run and HelperWork::cancel.
#include "VelmoraOutside/HelperWork.h"

namespace HelperWork {

// No tool is run on this platform yet: every run is "not run".
asio::awaitable<std::optional<Outside::RunResult>> run(HelperRun) { co_return std::nullopt; }

void cancel(const std::string&) {}

}  // namespace HelperWork
