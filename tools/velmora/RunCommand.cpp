// velmora run: runs an allowed tool the way the application does and passes its output on as
// it comes (LiveOutput), then its status. When velmora's standard input is a pipe, a socket or a
// terminal, the tool is handed velmora's own standard streams instead (attachmentOf), a person's
// terminal reaching it through a terminal of its own (TerminalRelay).
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ElapsedTime.h"
#include "ExitCodes.h"
#include "LiveOutput.h"
#include "PathArgument.h"
#include "TerminalRelay.h"
#include "VelmoraOutside/OutputLines.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/DescriptorKind.h"
#include "VelmoraOutside/platform/Duplicate.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/Terminal.h"
#include "VelmoraOutside/platform/Uuid.h"

extern char** environ;

namespace velmora {

namespace {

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

// `executable` looked for on PATH, as a shell would, through Outside::isExecutable (which asks
// the helper about what a sandbox hides): how a bare name was found before helpers told where
// the tools are on the host.
std::string onThisPath(const std::string& executable) {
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

// What a bare name names on the host: an allowed tool's path on the user's login PATH, as the
// helper (or this process) finds it; a name that is not allowed, as it is, for the policy to
// refuse. Absent when an allowed tool is on no folder of the login PATH. When no answer comes
// (a helper that predates the question), the name is looked for on this process's PATH.
std::optional<std::string> onHost(const std::string& name) {
  if (!HelperPolicy::isToolName(name)) return name;
  const auto paths = awaitHere(Outside::toolPaths());
  if (!paths) return onThisPath(name);
  const auto found = paths->find(name);
  if (found == paths->end()) return std::nullopt;
  return found->second;
}

// The exit status that tells how the run ended, as shells and timeout(1) tell it; says on
// standard error what velmora itself made of it.
int exitStatusOf(const Outside::RunResult& result, const RunOptions& options) {
  using Stop = Outside::RunResult::Stop;
  if (result.stoppedBy == Stop::timeLimit) {
    std::cerr << "velmora: the run was stopped by its time limit\n";
    return ExitCode::timeLimit;
  }
  if (result.stoppedBy == Stop::cancel) {
    std::cerr << "velmora: the run was cancelled\n";
    return ExitCode::cancelled;
  }
  if (result.stoppedBy == Stop::outputLimit) {
    std::cerr << "velmora: the run was stopped: its output grew past what one reply carries\n";
  }
  if (!result.status) {
    std::cerr << "velmora: the run ended without a status\n";
    return ExitCode::noStatus;
  }
  const std::int32_t status = *result.status;
  if (result.endedBySignal == true && status > 0 && status < ExitCode::signalBase) {
    if (!options.quiet) {
      const char* name = ::strsignal(status);
      std::cerr << "velmora: the tool was ended by signal " << status << " ("
                << (name != nullptr ? name : "unknown") << ")\n";
    }
    return ExitCode::signalBase + status;
  }
  if (status < 0 || status > 255) {
    std::cerr << "velmora: the run ended with status " << status
              << ", which an exit code cannot carry\n";
    return ExitCode::noStatus;
  }
  return status;
}

// Whether the helper takes `fd` as a tool's standard stream: a pipe, a Unix socket or a
// pseudo-terminal's terminal side.
bool handable(int fd) {
  return DescriptorKind::of(fd) != DescriptorKind::Kind::other;
}

// Whether standard input is a file, which the run reads whole beforehand as with "--input -"
// (a file cannot be handed to the tool).
bool fileOnInput(const RunOptions& options) {
  return !options.input && !Terminal::isTerminal(STDIN_FILENO) && !handable(STDIN_FILENO) &&
         FileSystem::identityOf(STDIN_FILENO).has_value();
}

// What of velmora's own standard streams a run is handed.
struct Attachment {
  Outside::AttachedStreams streams;
  std::unique_ptr<TerminalRelay> relay;  // when standard input is a person's terminal
  bool failed = false;                   // the terminal or standard input could not be handed
};

// The run is handed velmora's standard input when that is a pipe or a socket, and the terminal
// of a TerminalRelay when it is a terminal (but not with --json, whose events need none); not
// when --input gives the input, nor a file (read beforehand), the null device or anything else
// (the tool then reads the null device). A run handed its input is also handed, but with
// --json, standard output and error (but discarded errors) where the helper takes them (the
// relay's terminal where they are terminals); what is not handed is passed on by velmora.
Attachment attachmentOf(const RunOptions& options, const asio::any_io_executor& executor) {
  Attachment attachment;
  if (options.input) return attachment;
  if (Terminal::isTerminal(STDIN_FILENO)) {
    if (options.json) return attachment;
    attachment.relay = TerminalRelay::start(executor);
    attachment.failed = !attachment.relay;
    if (!attachment.relay) return attachment;
  } else if (!handable(STDIN_FILENO)) {
    return attachment;
  }
  // Velmora's own `fd`, or the relay's terminal where `fd` is a terminal; empty where the helper
  // does not take it.
  const auto handed = [&](int fd) {
    if (attachment.relay && Terminal::isTerminal(fd))
      return duplicate(attachment.relay->terminal());
    return handable(fd) ? duplicate(fd) : UniqueFd();
  };
  attachment.streams.input = handed(STDIN_FILENO);
  attachment.failed = !attachment.streams.input;
  if (options.json) return attachment;
  attachment.streams.output = handed(STDOUT_FILENO);
  if (!options.discardsErrors) attachment.streams.errors = handed(STDERR_FILENO);
  return attachment;
}

// Ends this process by `signal`, as it would have ended without its handler, so that the shell
// sees it interrupted.
[[noreturn]] void endBy(int signal) {
  std::cout.flush();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(ExitCode::signalBase + signal);
}

}  // namespace

int runCommand(const RunOptions& options) {
  HelperRun run;
  run.timeout = options.timeout;
  if (options.directory) run.directory = absolutePath(*options.directory);
  run.discardsErrors = options.discardsErrors ? std::optional<bool>(true) : std::nullopt;

  if (options.toolEnvironment || !options.variables.empty()) {
    auto environment = options.toolEnvironment
                           ? Outside::toolEnvironment(environmentOfThisProcess())
                           : std::map<std::string, std::string>{};
    for (const auto& [name, value] : options.variables)
      environment[name] = value;
    run.environment = std::move(environment);
  }
  if (const auto source = fileOnInput(options) ? std::optional<std::string>("-") : options.input) {
    auto read = readInput(*source, run);
    const std::string named = options.input ? *options.input : "on standard input";
    if (read.tooLarge) {
      return usageError("run", "the input " + named +
                                   " is larger than one request carries (at most " +
                                   std::to_string(roomForInput(run) / 4 * 3) + " bytes)");
    }
    if (!read.bytes) return usageError("run", "cannot read the input " + named);
    run.input = std::move(read.bytes);
  }
  const std::string& named = options.command.front();
  if (named.find('/') != std::string::npos) {
    run.executable = absolutePath(named);
  } else if (auto found = onHost(named)) {
    run.executable = *found;
  } else {
    std::cerr << "velmora: " << named
              << ": not found on your login PATH ('velmora status' shows where the tools are)\n";
    return ExitCode::notFound;
  }
  run.arguments.assign(options.command.begin() + 1, options.command.end());

  if (options.id) {
    run.id = *options.id;
  } else {
    auto id = Uuid::random();
    if (!id) {
      std::cerr << "velmora: no id could be made for the run\n";
      return ExitCode::refused;
    }
    run.id = *id;
  }
  if (refusesHere(run)) return ExitCode::refused;
  // The id helps a person who may want to cancel from another terminal; a script gives its own
  // or asks for it.
  if (options.showsId || (!options.id && !options.quiet && ::isatty(STDERR_FILENO) == 1)) {
    std::cerr << "velmora: run " << run.id << " (velmora cancel " << run.id << " stops it)\n";
  }

  const std::string executable = run.executable;
  const std::string id = run.id;
  asio::io_context loop;
  Attachment attachment = attachmentOf(options, loop.get_executor());
  if (attachment.failed) {
    attachment.relay.reset();
    std::cerr << "velmora: standard input could not be handed to the tool\n";
    return ExitCode::refused;
  }
  const bool attached = static_cast<bool>(attachment.streams.input);
  // The tool writes to the terminal itself when attached: no line of velmora's between.
  ElapsedTime elapsed(loop.get_executor(),
                      !options.quiet && !attachment.streams.output && !attachment.streams.errors);
  // An interrupted velmora stops its run, which then ends as the tool ends; velmora then ends by
  // the same signal.
  int interruptedBy = 0;
  asio::signal_set interrupts(loop, SIGINT, SIGTERM, SIGHUP);
  interrupts.async_wait([&](asio::error_code error, int signal) {
    if (error) return;
    interruptedBy = signal;
    asio::co_spawn(loop, Outside::cancel(id), asio::detached);
  });
  // The output is passed on as it comes; once standard output cannot take it, the run is
  // stopped. Whatever the tool wrote before a cancel is passed on too.
  LiveOutput live(options.json);
  bool outputFailed = false;
  // A reader that goes away is told as a failed write, so that the run is stopped, never left
  // behind by a velmora that SIGPIPE ended.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<Outside::RunResult> result;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        Outside::RunOutputHandler onOutput = [&](RunStream stream,
                                                 std::span<const std::uint8_t> bytes) {
          if (outputFailed) return;
          elapsed.makeWayForOutput(options.json || bytes.back() == '\n');
          if (live.take(stream, bytes)) return;
          outputFailed = true;
          asio::co_spawn(loop, Outside::cancel(id), asio::detached);
        };
        // A reader of JSON Lines gets one event per line of the tool's.
        std::optional<OutputLines> lines;
        if (options.json) {
          lines.emplace(std::move(onOutput));
          onOutput = [&lines](RunStream stream, std::span<const std::uint8_t> bytes) {
            lines->take(stream, bytes);
          };
        }
        if (attached) {
          if (attachment.relay) attachment.relay->begin();
          result = co_await Outside::runAttached(std::move(run), std::move(attachment.streams),
                                                 /*separatesErrors=*/true, std::move(onOutput));
          // What the tool showed last is still on its way through the relay.
          if (attachment.relay) co_await attachment.relay->finish(std::chrono::seconds(2));
        } else {
          result = co_await Outside::runStreaming(std::move(run), /*separatesErrors=*/true,
                                                  std::move(onOutput));
        }
        if (lines) lines->finish();
        elapsed.stop();
        interrupts.cancel();
      },
      asio::detached);
  loop.run();
  // The person's terminal is set back before velmora says anything more.
  attachment.relay.reset();

  int code = ExitCode::done;
  if (!result) {
    if (whyNothing() == Nothing::noHelper) {
      std::cerr << "velmora: " << noHelperMessage() << "\n";
      code = ExitCode::noHelper;
    } else if (!HelperPolicy::isToolName(Path::lastComponent(Path::standardized(executable)))) {
      std::cerr << "velmora: " << executable << " was not run: not an allowed tool (only "
                << "claude, codex and yt-dlp run)\n";
      code = ExitCode::refused;
    } else {
      std::cerr << "velmora: " << executable << " was not run (it could not be started)\n";
      code = ExitCode::refused;
    }
  } else if (outputFailed || !live.end(*result)) {
    std::cerr << "velmora: standard output could not be written: " << std::strerror(live.failure())
              << "\n";
    code = ExitCode::outputFailed;
  } else {
    code = exitStatusOf(*result, options);
  }
  if (interruptedBy != 0) endBy(interruptedBy);
  return code;
}

}  // namespace velmora
