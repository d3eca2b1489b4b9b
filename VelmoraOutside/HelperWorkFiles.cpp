// The file queries: HelperWork::read, HelperWork::list and HelperWork::stat.
#include "VelmoraOutside/HelperWork.h"

namespace HelperWork {

// No file is queried on this platform yet: every query is refused.
std::optional<Bytes> read(const std::string&, std::int64_t, bool) { return std::nullopt; }

std::optional<std::vector<HelperFileInfo>> list(const std::string&) { return std::nullopt; }

std::optional<HelperFileInfo> stat(const std::string&) { return std::nullopt; }

}  // namespace HelperWork
