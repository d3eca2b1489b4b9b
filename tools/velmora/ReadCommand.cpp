// velmora read: the bytes of a file, or the last ones of it, to standard output.
#include <unistd.h>

#include <cerrno>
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

  const auto bytes = awaitHere(Outside::read(absolutePath(*path), limit, tail));
  if (!bytes) {
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      return ExitCode::noHelper;
    }
    std::cerr << "velmora: " << *path << ": not read (not allowed, missing or unreadable)\n";
    return ExitCode::refused;
  }
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes->data() + done, bytes->size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return ExitCode::refused;
    done += static_cast<std::size_t>(written);
  }
  return ExitCode::done;
}

}  // namespace velmora
