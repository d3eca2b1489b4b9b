// velmora run: runs an allowed tool the way the application does and passes its output and
// status on.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "Commands.h"
#include "Diagnosis.h"
#include "ElapsedTime.h"
#include "ExitCodes.h"
#include "PathArgument.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Uuid.h"

extern char** environ;

namespace velmora {

namespace {

constexpr std::string_view kUsage =
    "usage: velmora run [--id ID] [--timeout SECONDS] [--cwd DIR] [--env NAME=VALUE]... "
    "[--tool-env] [--input FILE|-] [--discard-errors] -- EXECUTABLE [ARG...]";
// A run without --timeout may last a day.
constexpr double kDefaultTimeout = 86400;

int usage(std::string_view problem) {
  return usageError(problem, kUsage, ExitCode::runBadArguments);
}

// The input of a run: its bytes, or why there are none.
struct Input {
  std::optional<Bytes> bytes;
  bool tooLarge = false;  // more than one request carries beside the rest of the run
};

// The room a request for `run` leaves for its input's JSON text (Base64, each "/" escaped).
std::size_t roomForInput(HelperRun run) {
  run.input = Bytes{};
  // An id made later is a UUID: its room is kept.
  if (run.id.size() < 36) run.id.resize(36, '0');
  const auto encoded = HelperRequest{HelperRequest::Run{std::move(run)}}.encode();
  if (!encoded || encoded->size() >= HelperWire::maxPayload) return 0;
  return HelperWire::maxPayload - encoded->size();
}

// The input named `source` ("-": standard input) for `run`, read only up to what one request
// can carry: an endless source (/dev/zero) is refused once it has given more than that.
Input readInput(const std::string& source, const HelperRun& run) {
  const std::size_t room = roomForInput(run);
  // No input of more than this fits, however few "/" its Base64 text holds.
  const std::size_t most = room / 4 * 3;
  int fd = STDIN_FILENO;
  if (source != "-") {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
  }
  auto bytes = FileSystem::readUpTo(fd, static_cast<std::int64_t>(most) + 1);
  if (fd != STDIN_FILENO) ::close(fd);
  if (!bytes) return {};
  if (bytes->size() > most ||
      Base64::longestJsonEscapedFit(bytes->data(), bytes->size(), room, false) < bytes->size()) {
    return {std::nullopt, true};
  }
  return {std::move(bytes), false};
}

std::map<std::string, std::string> environmentOfThisProcess() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      result.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return result;
}

// A bare name is looked for on PATH, as a shell would, through Outside::isExecutable (which
// asks the helper about what a sandbox hides); any other executable is taken as given.
std::string resolved(const std::string& executable) {
  if (executable.find('/') != std::string::npos) return absolutePath(executable);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return executable;
  std::string folders(path);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = absolutePath(folder + "/" + executable);
    if (Outside::isExecutable(candidate)) return candidate;
    if (end == std::string::npos) return executable;
    start = end + 1;
  }
}

}  // namespace

int runCommand(const Arguments& arguments) {
  HelperRun run;
  run.timeout = kDefaultTimeout;
  bool idGiven = false;
  bool toolEnvironment = false;
  std::map<std::string, std::string> variables;
  std::optional<std::string> input;

  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (!option.starts_with("-") || option == "-") break;
    const bool takesValue = option == "--id" || option == "--timeout" || option == "--cwd" ||
                            option == "--env" || option == "--input";
    if (takesValue && i + 1 >= arguments.size()) return usage(option + " needs a value");
    if (option == "--id") {
      run.id = arguments[++i];
      idGiven = true;
    } else if (option == "--timeout") {
      const std::string& text = arguments[++i];
      char* end = nullptr;
      run.timeout = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !std::isfinite(run.timeout) || run.timeout <= 0) {
        return usage("--timeout takes a positive number of seconds");
      }
    } else if (option == "--cwd") {
      run.directory = absolutePath(arguments[++i]);
    } else if (option == "--env") {
      const std::string& entry = arguments[++i];
      const auto equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) return usage("--env takes NAME=VALUE");
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    } else if (option == "--tool-env") {
      toolEnvironment = true;
    } else if (option == "--input") {
      input = arguments[++i];
    } else if (option == "--discard-errors") {
      run.discardsErrors = true;
    } else {
      return usage("unknown option '" + option + "'");
    }
  }
  if (i >= arguments.size()) return usage("run needs an executable");
  run.executable = resolved(arguments[i]);
  run.arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());

  if (toolEnvironment || !variables.empty()) {
    auto environment = toolEnvironment ? Outside::toolEnvironment(environmentOfThisProcess())
                                       : std::map<std::string, std::string>{};
    for (auto& [name, value] : variables)
      environment[name] = value;
    run.environment = std::move(environment);
  }
  if (input) {
    auto read = readInput(*input, run);
    if (read.tooLarge) {
      return usage("the input " + *input + " is larger than one request carries (at most " +
                   std::to_string(roomForInput(run) / 4 * 3) + " bytes)");
    }
    if (!read.bytes) return usage("cannot read the input " + *input);
    run.input = std::move(read.bytes);
  }
  if (!idGiven) {
    auto id = Uuid::random();
    if (!id) {
      std::cerr << "velmora: no id could be made for the run\n";
      return ExitCode::runRefused;
    }
    run.id = *id;
    std::cerr << "velmora: run " << run.id << " (velmora cancel " << run.id << " stops it)\n";
  }

  const std::string executable = run.executable;
  const std::string id = run.id;
  asio::io_context loop;
  ElapsedTime elapsed(loop.get_executor());
  // An interrupted velmora stops its run, which then ends as the tool ends.
  asio::signal_set interrupts(loop, SIGINT, SIGTERM);
  interrupts.async_wait([&](asio::error_code error, int) {
    if (!error) asio::co_spawn(loop, Outside::cancel(id), asio::detached);
  });
  std::optional<Outside::RunResult> result;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        result = co_await Outside::run(std::move(run));
        elapsed.stop();
        interrupts.cancel();
      },
      asio::detached);
  loop.run();

  if (!result) {
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      return ExitCode::runNoHelper;
    }
    std::cerr << "velmora: " << executable
              << " was not run (not an allowed tool, or it could not be started)\n";
    return ExitCode::runRefused;
  }
  // A failure to write is told by main, for every command alike.
  std::cout.write(reinterpret_cast<const char*>(result->output.data()),
                  static_cast<std::streamsize>(result->output.size()));
  if (!result->status) {
    std::cerr << "velmora: the run ended without a status\n";
    return ExitCode::runWithoutStatus;
  }
  if (*result->status < 0 || *result->status > 255) {
    std::cerr << "velmora: the run ended with status " << *result->status
              << ", which an exit code cannot carry\n";
    return ExitCode::runWithoutStatus;
  }
  return *result->status;
}

}  // namespace velmora
