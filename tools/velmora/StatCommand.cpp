// velmora stat: the facts of one item (a final symbolic link not followed), aligned like
// `ls -l` or as JSON.
#include <iostream>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "FileFacts.h"
#include "PathArgument.h"
#include "VelmoraOutside/Outside.h"

namespace velmora {

int statCommand(const PathOptions& options) {
  const bool json = options.json;

  const std::string path = absolutePath(options.path);
  if (refusesHere(options.path, path)) return ExitCode::refused;
  const auto info = awaitHere(Outside::stat(path));
  if (!info) {
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      return ExitCode::noHelper;
    }
    std::cerr << "velmora: " << options.path << ": no facts (not allowed or missing)\n";
    return ExitCode::refused;
  }
  std::cout << (json ? FileFacts::json(*info) + "\n" : FileFacts::lines({*info}));
  return ExitCode::done;
}

}  // namespace velmora
