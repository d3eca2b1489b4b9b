// velmora run: runs an allowed tool the way the application does and passes its output on as
// it comes (LiveOutput), then its status.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "Commands.h"
#include "Diagnosis.h"
#include "ElapsedTime.h"
#include "ExitCodes.h"
#include "LiveOutput.h"
#include "PathArgument.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/platform/Uuid.h"

extern char** environ;

namespace velmora {

namespace {

constexpr std::string_view kUsage =
    "usage: velmora run [--id ID] [--timeout SECONDS] [--cwd DIR] [--env NAME=VALUE]... "
    "[--tool-env] [--input FILE|-] [--discard-errors] [--json] -- EXECUTABLE [ARG...]";
// A run without --timeout may last a day.
constexpr double kDefaultTimeout = 86400;

int usage(std::string_view problem) {
  return usageError(problem, kUsage, ExitCode::runBadArguments);
}

std::optional<Bytes> readAll(int fd) {
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

std::optional<Bytes> readInput(const std::string& source) {
  if (source == "-") return readAll(STDIN_FILENO);
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto bytes = readAll(fd);
  ::close(fd);
  return bytes;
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
  bool json = false;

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
    } else if (option == "--json") {
      json = true;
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
    run.input = readInput(*input);
    if (!run.input) return usage("cannot read the input " + *input);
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
  // The output is passed on as it comes; once it cannot be (its reader has gone), the run is
  // stopped.
  LiveOutput live(json);
  bool passing = true;
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<Outside::RunResult> result;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        Outside::RunOutputHandler onOutput = [&](RunStream stream,
                                                 std::span<const std::uint8_t> bytes) {
          if (!passing || live.take(stream, bytes)) return;
          passing = false;
          asio::co_spawn(loop, Outside::cancel(id), asio::detached);
        };
        result = co_await Outside::runStreaming(std::move(run), /*separatesErrors=*/true,
                                                std::move(onOutput));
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
  if (!passing || !live.end(result->status)) return ExitCode::runWithoutStatus;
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
