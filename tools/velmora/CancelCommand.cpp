// velmora cancel: asks a run to stop by its id.
#include <iostream>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "VelmoraOutside/Outside.h"

namespace velmora {

int cancelCommand(const Arguments& arguments) {
  constexpr std::string_view kUsage = "usage: velmora cancel ID";
  if (arguments.size() != 1) {
    return usageError(arguments.empty() ? "cancel needs a run id" : "cancel takes one run id",
                      kUsage, ExitCode::badArguments);
  }
  awaitHere(Outside::cancel(arguments[0]));
  // Nothing tells whether a run had that id; only an unreachable helper is worth a word.
  if (Outside::isSandboxed() && whyNothing() == Nothing::noHelper) {
    std::cerr << "velmora: " << noHelperMessage() << "\n";
    return ExitCode::noHelper;
  }
  return ExitCode::done;
}

}  // namespace velmora
