// velmora cancel: asks a run to stop by its id, and says so when no run had that id.
#include <iostream>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "VelmoraOutside/Outside.h"

namespace velmora {

int cancelCommand(const std::string& id) {
  if (refusesHere("the id " + id, id)) return ExitCode::refused;
  const auto found = awaitHere(Outside::cancelTellingWhetherFound(id));
  if (!found && Outside::isSandboxed() && whyNothing() == Nothing::noHelper) {
    std::cerr << "velmora: " << noHelperMessage() << "\n";
    return ExitCode::noHelper;
  }
  if (found == false) {
    std::cerr << "velmora: no run has the id " << id << "\n";
    return ExitCode::refused;
  }
  // Found, or a helper that predates the answer: asked to stop, as far as can be told.
  return ExitCode::done;
}

}  // namespace velmora
