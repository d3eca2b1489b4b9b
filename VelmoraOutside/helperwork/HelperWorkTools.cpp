// HelperWork::toolPaths: where the allowed tools are on the host, as the user's login PATH finds
// them. Only a look-up: the policy (HelperPolicy::allowsRun) still judges every run by its path.
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/helperwork/LoginPath.h"
#include "VelmoraOutside/platform/FileSystem.h"

namespace velmora {

namespace HelperWork {

std::map<std::string, std::string> toolPaths() {
  const auto folders = LoginPath::folders();
  std::map<std::string, std::string> found;
  for (const auto& tool : HelperPolicy::tools()) {
    for (const auto& folder : folders) {
      std::string candidate = folder + (folder == "/" ? "" : "/") + tool;
      if (FileSystem::isExecutableFile(candidate)) {
        found.emplace(tool, std::move(candidate));
        break;
      }
    }
  }
  return found;
}

}  // namespace HelperWork

}  // namespace velmora
