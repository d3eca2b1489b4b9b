// velmora read: the bytes of a file, or the last ones of it, to standard output.
#include <iostream>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "PathArgument.h"
#include "VelmoraOutside/Outside.h"

namespace velmora {

int readCommand(const ReadOptions& options) {
  const bool tail = options.tail;
  // Without --limit, as much as one reply carries.
  const std::int64_t limit =
      options.limit.value_or(static_cast<std::int64_t>(HelperReply::maxDataBytes));
  const std::optional<std::string> path = options.path;

  const std::string absolute = absolutePath(*path);
  if (refusesHere(*path, absolute)) return ExitCode::refused;
  const auto bytes = awaitHere(Outside::read(absolute, limit, tail));
  if (!bytes) {
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      return ExitCode::noHelper;
    }
    std::cerr << "velmora: " << *path << ": not read (not allowed, missing or unreadable)\n";
    return ExitCode::refused;
  }
  // A failure to write is told by main, for every command alike.
  std::cout.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
  return ExitCode::done;
}

}  // namespace velmora
