/*
 * Gives the folder for temporary files: TMPDIR as it stands, or /tmp when that is unset or empty.
 */
#include "VelmoraOutside/platform/TemporaryFolder.h"

#include <cstdlib>

namespace velmora {

namespace TemporaryFolder {

std::string path() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') return "/tmp";
  return folder;
}

}  // namespace TemporaryFolder

}  // namespace velmora
