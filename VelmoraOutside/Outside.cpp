#include "VelmoraOutside/Outside.h"

#include <cstdlib>

#include "VelmoraOutside/Utf8.h"
#include "VelmoraOutside/platform/UserDatabase.h"

namespace Outside {

std::string RunResult::text() const {
  return Utf8::replacingIllFormed(textOf(output));
}

std::string home() {
  if (auto fromDatabase = UserDatabase::realUserHome()) return *fromDatabase;
  return UserDatabase::processHome();
}

bool isSandboxed() {
  static const bool sandboxed = std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
  return sandboxed;
}

}  // namespace Outside
