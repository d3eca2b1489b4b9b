/*
 * Tells whether the environment marks this process as sandboxed, looking once and keeping the
 * answer.
 */
#include "VelmoraOutside/platform/Sandbox.h"

#include <cstdlib>

namespace velmora {

namespace Sandbox {

bool isSandboxed() {
  static const bool sandboxed = std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
  return sandboxed;
}

}  // namespace Sandbox

}  // namespace velmora
