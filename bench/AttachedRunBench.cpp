// Attached runs: the application's own pipes handed to a tool through the helper's socket
// (HelperClient::sendAttached against the helper's server), against the same tool started with
// posix_spawn on bare pipes. The delay from a tool's write to the application's read of the
// line; a stream-json turn (a line written to the tool, its answer read back); 1 GiB through the
// tool's standard output; and the start of an attached run (request to the tool's first byte)
// against a plain run of the same tool (request to reply).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 400;
// The first lines of each run, written while the run is still starting (the helper sending its
// first frame, the client reading it), are left out: the start has a ratio of its own.
constexpr int kStartLines = 5;
constexpr const char* kGapSeconds = "0.0025";
constexpr int kLatencyRounds = 3;
constexpr int kTurns = 2000;
constexpr int kTurnRounds = 3;
constexpr std::size_t kLargeOutput = std::size_t{1} << 30;
constexpr int kLargeRounds = 3;
constexpr int kStarts = 40;
constexpr int kStartRounds = 5;

std::string& benchFolder() {
  static std::string folder;
  return folder;
}

void fail(const char* what) {
  std::fprintf(stderr, "AttachedRunBench: %s\n", what);
  std::error_code ignored;
  if (!benchFolder().empty()) fs::remove_all(benchFolder(), ignored);
  std::exit(1);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pipe whose two ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("no pipe");
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

HelperRun runOf(const std::string& executable, std::vector<std::string> arguments) {
  HelperRun run;
  run.id = "bench";
  run.executable = executable;
  run.arguments = std::move(arguments);
  run.timeout = 600;
  return run;
}

// A tool started directly: posix_spawn with `input` (or the null device) and `output` as its
// standard input and output.
class BareTool {
 public:
  BareTool(const std::string& tool, const std::vector<std::string>& arguments, int input,
           int output) {
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
      posix_spawn_file_actions_adddup2(&actions, input, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    if (::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      fail("no spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits for the tool's end; fails the bench unless it exited with 0.
  void wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a tool started directly failed");
    }
  }

 private:
  pid_t pid_ = -1;
};

// The client's side of the helper: runs on a thread of its own, as an application's loop would,
// so that this thread does what the application does with its pipes meanwhile.
class Application {
 public:
  explicit Application(const std::string& socketPath)
      : client_(socketPath, /*launches=*/false, /*checksPeer=*/false),
        guard_(asio::make_work_guard(loop_)),
        thread_([this] { loop_.run(); }) {}
  ~Application() {
    guard_.reset();
    thread_.join();
  }

  // Starts `run` attached: each of `handed` becomes the tool's descriptor named with it. The
  // future holds whether it ended with status 0 and without output captured.
  std::future<bool> attached(HelperRun run, std::vector<std::pair<int, UniqueFd>> handed) {
    HelperRequest::Run request{std::move(run)};
    request.more = true;
    std::vector<UniqueFd> descriptors;
    for (auto& [number, descriptor] : handed) {
      request.attaches.push_back(number);
      descriptors.push_back(std::move(descriptor));
    }
    return asio::co_spawn(
        loop_,
        [this, whole = HelperRequest{std::move(request)},
         passed = std::move(descriptors)]() mutable -> asio::awaitable<bool> {
          bool captured = false;
          std::function<void(HelperReply)> onFrame = [&](HelperReply frame) {
            if (frame.data && !frame.data->empty()) captured = true;
          };
          const auto last =
              co_await client_.sendAttached(std::move(whole), std::move(passed), 600, onFrame);
          co_return last && last->status == 0 && !captured;
        },
        asio::use_future);
  }

  // attached() with only the tool's standard output handed.
  std::future<bool> attachedOutput(HelperRun run, UniqueFd output) {
    std::vector<std::pair<int, UniqueFd>> handed;
    handed.emplace_back(1, std::move(output));
    return attached(std::move(run), std::move(handed));
  }

  // Runs `run` as a plain run, answered with one reply; whether it ended with status 0.
  bool plain(HelperRun run) {
    return asio::co_spawn(
               loop_,
               [this, request = HelperRequest{HelperRequest::Run{
                          std::move(run)}}]() -> asio::awaitable<bool> {
                 const auto reply = co_await client_.send(request, 600);
                 co_return reply && reply->status == 0;
               },
               asio::use_future)
        .get();
  }

 private:
  const HelperClient client_;
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Reads the tool's lines from `input` until end-of-file, adding each one's delay from the
// timestamp it carries until now to `delays`, but for the first kStartLines.
void readDelays(int input, std::vector<double>& delays) {
  std::string text;
  int lines = 0;
  char buffer[65536];
  for (ssize_t got; (got = ::read(input, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
    const double now = Timing::monotonicSeconds();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (++lines > kStartLines) delays.push_back(now - std::stod(text.substr(start, end - start)));
    }
    text.erase(0, start);
  }
}

// `kTurns` turns over `toTool` and `fromTool`: a line written, the tool's one line read back.
// Adds each turn's time to `turns`, then closes `toTool` so that the tool ends.
void converse(UniqueFd toTool, int fromTool, std::vector<double>& turns) {
  const std::string line = R"({"type":"user","message":{"role":"user","content":"hello"}})"
                           "\n";
  std::string answer;
  char buffer[4096];
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto start = std::chrono::steady_clock::now();
    if (::write(toTool.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      fail("the tool took no line");
    }
    answer.clear();
    while (answer.empty() || answer.back() != '\n') {
      const ssize_t got = ::read(fromTool, buffer, sizeof buffer);
      if (got <= 0) fail("the tool gave no answer");
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    turns.push_back(secondsSince(start));
  }
  toTool.reset();
  // What follows the last answer: nothing but end-of-file.
  if (::read(fromTool, buffer, sizeof buffer) != 0) fail("the tool said more than its answers");
}

// Reads `input` until end-of-file; fails the bench unless it was `expected` bytes.
void drain(int input, std::size_t expected) {
  std::vector<char> buffer(1 << 17);
  std::size_t total = 0;
  for (ssize_t got; (got = ::read(input, buffer.data(), buffer.size())) > 0;)
    total += static_cast<std::size_t>(got);
  if (total != expected) fail("the large output has the wrong size");
}

// Blocks until `input` has its first byte.
void firstByte(int input) {
  char byte;
  if (::read(input, &byte, 1) != 1) fail("the tool wrote nothing");
}

void succeeded(std::future<bool> run) {
  if (!run.get()) fail("an attached run failed");
}

std::string writeTool(const std::string& path, const std::string& script) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string linkTool(const std::string& path, const std::string& program) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(program, path);
  return path;
}

void run() {
  std::string pattern = (fs::temp_directory_path() / "velmora-attachbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
  const std::string folder = benchFolder() = pattern;
  fs::create_directories(folder + "/tmp");
  ::setenv("TMPDIR", (folder + "/tmp").c_str(), 1);

  // The tools, under allowed names: the same program on both sides of each comparison.
  const std::string lineTool =
      writeTool(folder + "/tools/lines/claude",
                "#!/usr/bin/python3\n"
                "import sys, time\n"
                "out = sys.stdout\n"
                "for i in range(int(sys.argv[1])):\n"
                "    out.write('%.9f\\n' % time.clock_gettime(time.CLOCK_MONOTONIC))\n"
                "    out.flush()\n"
                "    time.sleep(float(sys.argv[2]))\n");
  const std::string turnTool =
      writeTool(folder + "/tools/turns/claude",
                "#!/usr/bin/python3\n"
                "import sys\n"
                "out = sys.stdout\n"
                "while sys.stdin.readline():\n"
                "    out.write('{\"type\":\"result\",\"result\":\"hi\"}\\n')\n"
                "    out.flush()\n");
  const std::string largeTool = linkTool(folder + "/tools/large/codex", "/usr/bin/head");
  const std::vector<std::string> largeArguments = {"-c", std::to_string(kLargeOutput), "/dev/zero"};
  const std::string startTool = linkTool(folder + "/tools/start/yt-dlp", "/bin/echo");

  const std::string socketPath = folder + "/helper.sock";
  HelperServer server(socketPath, "1.0", /*checksPeers=*/false);
  if (!server.start()) fail("the helper's server did not start");
  Application application(socketPath);

  // A line written by the tool, read by the application.
  std::vector<double> bareLines, attachedLines;
  const std::vector<std::string> lineArguments = {std::to_string(kLines), kGapSeconds};
  for (int round = 0; round < kLatencyRounds; ++round) {
    {
      Pipe output = makePipe();
      BareTool tool(lineTool, lineArguments, -1, output.write.get());
      output.write.reset();
      readDelays(output.read.get(), bareLines);
      tool.wait();
    }
    {
      Pipe output = makePipe();
      auto ended =
          application.attachedOutput(runOf(lineTool, lineArguments), std::move(output.write));
      readDelays(output.read.get(), attachedLines);
      succeeded(std::move(ended));
    }
  }
  if (bareLines.size() != attachedLines.size()) fail("the two ways saw different lines");
  std::printf("%zu lines each way, %s s apart, the first %d of each run left out\n",
              bareLines.size(), kGapSeconds, kStartLines);
  Timing::report("attached_run.line_median",
                 "tool's line to the application, median: attached vs bare pipe",
                 Timing::percentile(attachedLines, 0.5), Timing::percentile(bareLines, 0.5), 1.1);
  Timing::report("attached_run.line_p99",
                 "tool's line to the application, p99: attached vs bare pipe",
                 Timing::percentile(attachedLines, 0.99), Timing::percentile(bareLines, 0.99), 1.1);

  // A stream-json turn: the application's line to the tool, the tool's answer back.
  std::vector<double> bareTurns, attachedTurns;
  for (int round = 0; round < kTurnRounds; ++round) {
    {
      Pipe input = makePipe();
      Pipe output = makePipe();
      BareTool tool(turnTool, {}, input.read.get(), output.write.get());
      input.read.reset();
      output.write.reset();
      converse(std::move(input.write), output.read.get(), bareTurns);
      tool.wait();
    }
    {
      Pipe input = makePipe();
      Pipe output = makePipe();
      std::vector<std::pair<int, UniqueFd>> handed;
      handed.emplace_back(0, std::move(input.read));
      handed.emplace_back(1, std::move(output.write));
      auto ended = application.attached(runOf(turnTool, {}), std::move(handed));
      converse(std::move(input.write), output.read.get(), attachedTurns);
      succeeded(std::move(ended));
    }
  }
  std::printf("%zu turns each way\n", bareTurns.size());
  Timing::report("attached_run.turn_median", "stream-json turn, median: attached vs bare pipes",
                 Timing::percentile(attachedTurns, 0.5), Timing::percentile(bareTurns, 0.5), 1.1);

  // 1 GiB through the tool's standard output; the ratio of times is the inverse of the ratio of
  // throughputs, so that at most 1.11 is at least 0.9 of the bare pipe's throughput.
  std::vector<double> bareLarge, attachedLarge;
  for (int round = 0; round < kLargeRounds; ++round) {
    {
      const auto start = std::chrono::steady_clock::now();
      Pipe output = makePipe();
      BareTool tool(largeTool, largeArguments, -1, output.write.get());
      output.write.reset();
      drain(output.read.get(), kLargeOutput);
      tool.wait();
      bareLarge.push_back(secondsSince(start));
    }
    {
      const auto start = std::chrono::steady_clock::now();
      Pipe output = makePipe();
      auto ended =
          application.attachedOutput(runOf(largeTool, largeArguments), std::move(output.write));
      drain(output.read.get(), kLargeOutput);
      succeeded(std::move(ended));
      attachedLarge.push_back(secondsSince(start));
    }
  }
  std::printf("1 GiB through standard output: %.2f GB/s bare, %.2f GB/s attached (medians)\n",
              static_cast<double>(kLargeOutput) / Timing::percentile(bareLarge, 0.5) / 1e9,
              static_cast<double>(kLargeOutput) / Timing::percentile(attachedLarge, 0.5) / 1e9);
  Timing::report("attached_run.output_1gib",
                 "1 GiB through standard output, time (1/throughput): attached vs bare pipe",
                 Timing::percentile(attachedLarge, 0.5), Timing::percentile(bareLarge, 0.5), 1.11);

  // The start: an attached run's request to its tool's first byte against a plain run's
  // request to its reply, the tool (echo) the same.
  std::vector<double> plainStarts, attachedStarts;
  // One of each first, to warm up.
  if (!application.plain(runOf(startTool, {}))) fail("a plain run failed");
  {
    Pipe output = makePipe();
    auto ended = application.attachedOutput(runOf(startTool, {}), std::move(output.write));
    firstByte(output.read.get());
    succeeded(std::move(ended));
  }
  for (int round = 0; round < kStartRounds; ++round) {
    for (int i = 0; i < kStarts; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!application.plain(runOf(startTool, {}))) fail("a plain run failed");
      plainStarts.push_back(secondsSince(start));
    }
    for (int i = 0; i < kStarts; ++i) {
      Pipe output = makePipe();
      const auto start = std::chrono::steady_clock::now();
      auto ended = application.attachedOutput(runOf(startTool, {}), std::move(output.write));
      firstByte(output.read.get());
      attachedStarts.push_back(secondsSince(start));
      succeeded(std::move(ended));
    }
  }
  Timing::report("attached_run.start",
                 "start: attached run to the tool's first byte vs plain run to its reply",
                 Timing::percentile(attachedStarts, 0.5), Timing::percentile(plainStarts, 0.5),
                 1.0);

  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

}  // namespace velmora

int main() {
  velmora::run();
  return 0;
}
