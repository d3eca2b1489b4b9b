// velmora ls: the entries of a folder, by name, aligned like `ls -l` or as JSON.
#include <algorithm>
#include <iostream>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "FileFacts.h"
#include "PathArgument.h"
#include "VelmoraOutside/Outside.h"

namespace velmora {

int lsCommand(const PathOptions& options) {
  const bool json = options.json;

  // The absolute path is what is checked and asked for; the message below keeps the path as typed.
  const std::string path = absolutePath(options.path);
  if (refusesHere(options.path, path)) return ExitCode::refused;
  auto entries = awaitHere(Outside::list(path));
  if (!entries) {
    // Tells a helper that cannot be reached from a folder that cannot be listed, as each has its
    // own exit status.
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      return ExitCode::noHelper;
    }
    std::cerr << "velmora: " << options.path
              << ": not listed (not allowed, missing or not a folder)\n";
    return ExitCode::refused;
  }
  // Plain comparison of the names, not the locale's order: "Z" comes before "a".
  std::sort(entries->begin(), entries->end(),
            [](const HelperFileInfo& a, const HelperFileInfo& b) { return a.name < b.name; });
  // Only the JSON text is given a newline here; the lines are printed as they come.
  std::cout << (json ? FileFacts::json(*entries) + "\n" : FileFacts::lines(*entries));
  return ExitCode::done;
}

}  // namespace velmora
