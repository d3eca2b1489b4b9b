// velmora read: the bytes of a file, or the last ones of it, to standard output.
#include <charconv>
#include <iostream>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "PathArgument.h"
#include "VelmoraOutside/Outside.h"

namespace velmora {

namespace {

constexpr std::string_view kUsage = "usage: velmora read [--tail] [--limit BYTES] PATH";

int usage(std::string_view problem) {
  return usageError(problem, kUsage, ExitCode::badArguments);
}

}  // namespace

int readCommand(const Arguments& arguments) {
  bool tail = false;
  // Without --limit, as much as one reply carries.
  std::int64_t limit = static_cast<std::int64_t>(HelperReply::maxDataBytes);
  std::optional<std::string> path;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--tail") {
      tail = true;
    } else if (argument == "--limit") {
      if (i + 1 >= arguments.size()) return usage("--limit needs a number of bytes");
      const std::string& text = arguments[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
      if (error != std::errc() || end != text.data() + text.size() || limit < 0) {
        return usage("--limit takes a number of bytes, 0 or more");
      }
    } else if (argument.starts_with("-") && argument != "-" && !path) {
      return usage("unknown option '" + argument + "'");
    } else if (!path) {
      path = argument;
    } else {
      return usage("read takes one path");
    }
  }
  if (!path) return usage("read needs a path");

  const auto bytes = awaitHere(Outside::read(absolutePath(*path), limit, tail));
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
