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

int statCommand(const Arguments& arguments) {
  constexpr std::string_view kUsage = "usage: velmora stat [--json] PATH";
  bool json = false;
  std::optional<std::string> path;
  for (const auto& argument : arguments) {
    if (argument == "--json") {
      json = true;
    } else if (argument.starts_with("-") && argument != "-" && !path) {
      return usageError("unknown option '" + argument + "'", kUsage, ExitCode::badArguments);
    } else if (!path) {
      path = argument;
    } else {
      return usageError("stat takes one path", kUsage, ExitCode::badArguments);
    }
  }
  if (!path) return usageError("stat needs a path", kUsage, ExitCode::badArguments);

  const auto info = awaitHere(Outside::stat(absolutePath(*path)));
  if (!info) {
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      return ExitCode::noHelper;
    }
    std::cerr << "velmora: " << *path << ": no facts (not allowed or missing)\n";
    return ExitCode::refused;
  }
  std::cout << (json ? FileFacts::json(*info) + "\n" : FileFacts::lines({*info}));
  return ExitCode::done;
}
