// Tool runs: a trivial tool through HelperWork::run and through the helper's socket against
// posix_spawn and a wait of the same program directly; a tool that writes 32 MiB through
// HelperWork::run against the same program writing to a file directly, and this process's peak
// memory while that tool runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/helperwork/TaskPool.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/ProcessFacts.h"
#include "support/Timing.h"

extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLargeOutput = 32u << 20;

// The bench's own folder (tools, temporary files, socket), removed on every way out.
std::string& benchFolder() {
  static std::string folder;
  return folder;
}

void fail(const char* what) {
  std::fprintf(stderr, "ToolRunBench: %s\n", what);
  std::error_code ignored;
  if (!benchFolder().empty()) fs::remove_all(benchFolder(), ignored);
  std::exit(1);
}

HelperRun runOf(const std::string& executable, std::vector<std::string> arguments) {
  HelperRun run;
  run.id = "bench";
  run.executable = executable;
  run.arguments = std::move(arguments);
  run.timeout = 600;
  return run;
}

RunResult runThroughWork(const HelperRun& run) {
  auto result = asio::co_spawn(TaskPool::shared(), HelperWork::run(run), asio::use_future).get();
  if (!result || result->status != 0) fail("a run through HelperWork::run failed");
  return std::move(*result);
}

// `count` runs one after another from one task on the pool, as the helper's dispatch awaits
// them.
void runsThroughWork(const HelperRun& run, int count) {
  auto runs = [](HelperRun each, int times) -> asio::awaitable<bool> {
    for (int i = 0; i < times; ++i) {
      auto result = co_await HelperWork::run(each);
      if (!result || result->status != 0) co_return false;
    }
    co_return true;
  };
  if (!asio::co_spawn(TaskPool::shared(), runs(run, count), asio::use_future).get()) {
    fail("a run through HelperWork::run failed");
  }
}

void runThroughSocket(const std::string& socketPath, const Bytes& request) {
  const auto reply = HelperExchange::exchange(socketPath, request, 600).reply;
  if (!reply) fail("no reply through the socket");
  auto decoded = HelperReply::decode(*reply);
  if (!decoded || decoded->status != 0) fail("a run through the socket failed");
}

// posix_spawn and waitpid of `program` with `arguments`, its standard output into `output`
// when it is a descriptor.
void spawnAndWait(const std::string& program, const std::vector<std::string>& arguments,
                  int output = -1) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    fail("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("direct run failed");
  }
}

// The same program writing into a new file that is then read whole and removed, as a run does.
void spawnIntoFileAndRead(const std::string& folder, const std::string& program,
                          const std::vector<std::string>& arguments) {
  const std::string path = folder + "/direct-output";
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) fail("open");
  spawnAndWait(program, arguments, file.get());
  Bytes bytes(kLargeOutput + 1);
  std::size_t have = 0;
  for (ssize_t n; (n = ::pread(file.get(), bytes.data() + have, bytes.size() - have,
                               static_cast<off_t>(have))) > 0;) {
    have += static_cast<std::size_t>(n);
  }
  if (have != kLargeOutput) fail("direct output has the wrong size");
  ::unlink(path.c_str());
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int run() {
  const std::string folder =
      (fs::temp_directory_path() / ("velmora-tool-run-bench-" + std::to_string(::getpid())))
          .string();
  benchFolder() = folder;
  fs::create_directories(folder + "/tmp");
  fs::create_directories(folder + "/tools");
  ::setenv("TMPDIR", (folder + "/tmp").c_str(), 1);

  // The tools: real programs under an allowed name.
  const std::string trivial = folder + "/tools/claude";
  fs::create_symlink("/bin/true", trivial);
  const std::string writer = folder + "/tools/codex";
  fs::create_symlink("/usr/bin/head", writer);
  const std::vector<std::string> writerArguments = {"-c", std::to_string(kLargeOutput),
                                                    "/dev/zero"};

  HelperServer server(folder + "/helper.sock", "1.0", /*checksPeers=*/false);
  if (!server.start()) fail("the helper's server did not start");
  const std::string socketPath = folder + "/helper.sock";
  const Bytes request = *HelperRequest{HelperRequest::Run{runOf(trivial, {})}}.encode();
  // Once the first run has made the pool's threads and reactor.
  runThroughWork(runOf(trivial, {}));
  const int descriptorsBefore = ProcessFacts::openDescriptors(::getpid());

  // A trivial tool, one run after another.
  constexpr int kCalls = 200;
  constexpr int kTrivialRounds = 7;
  std::vector<double> direct, work, socket;
  for (int round = 0; round < kTrivialRounds; ++round) {
    direct.push_back(Timing::medianSeconds(1,
                                           [&] {
                                             for (int i = 0; i < kCalls; ++i)
                                               spawnAndWait(trivial, {});
                                           }) /
                     kCalls);
    work.push_back(Timing::medianSeconds(1, [&] { runsThroughWork(runOf(trivial, {}), kCalls); }) /
                   kCalls);
    socket.push_back(Timing::medianSeconds(1,
                                           [&] {
                                             for (int i = 0; i < kCalls; ++i)
                                               runThroughSocket(socketPath, request);
                                           }) /
                     kCalls);
  }
  Timing::report("tool_run.trivial_work", "trivial tool: HelperWork::run vs posix_spawn + wait",
                 median(work), median(direct), 1.3);
  Timing::report("tool_run.trivial_socket",
                 "trivial tool: through the helper's socket vs posix_spawn + wait", median(socket),
                 median(direct), 1.5);

  // 32 MiB of output.
  std::vector<double> directLarge, workLarge;
  constexpr int kLargeRounds = 5;
  for (int round = 0; round < kLargeRounds; ++round) {
    directLarge.push_back(
        Timing::medianSeconds(1, [&] { spawnIntoFileAndRead(folder, writer, writerArguments); }));
    workLarge.push_back(Timing::medianSeconds(1, [&] {
      if (runThroughWork(runOf(writer, writerArguments)).output.size() != kLargeOutput) {
        fail("the run's output has the wrong size");
      }
    }));
  }
  Timing::report("tool_run.output_32mib",
                 "32 MiB output: HelperWork::run vs the tool into a file, read back",
                 median(workLarge), median(directLarge), 1.3);

  // Memory while the 32 MiB tool runs: sampled until the child has ended, before its output is
  // read (which is when the run's result comes to hold it).
  const std::size_t before = ProcessFacts::residentBytes(::getpid());
  std::atomic<bool> done{false};
  std::size_t peakWhileRunning = before;
  std::size_t peakOverall = before;
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = ProcessFacts::residentBytes(::getpid());
      if (!ProcessFacts::children(::getpid()).empty())
        peakWhileRunning = std::max(peakWhileRunning, now);
      peakOverall = std::max(peakOverall, now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    // A tool that writes slowly enough to be sampled many times while it runs.
    const std::string slowWriter = folder + "/tools/yt-dlp";
    std::ofstream(slowWriter) << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8; do head -c "
                              << kLargeOutput / 8 << " /dev/zero; sleep 0.05; done\n";
    fs::permissions(slowWriter, fs::perms::owner_all);
    const auto result = runThroughWork(runOf(slowWriter, {}));
    if (result.output.size() != kLargeOutput) fail("the slow run's output has the wrong size");
    done = true;
  }
  sampler.join();
  std::printf(
      "32 MiB output: this process's resident memory grew by %.1f MiB while the tool ran "
      "(target: well under 32), by %.1f MiB at most overall (the result holds the output)\n",
      static_cast<double>(peakWhileRunning - before) / (1 << 20),
      static_cast<double>(peakOverall - before) / (1 << 20));

  // What the runs left behind: no child (running or a zombie), no output file, no descriptor
  // (but those of connections the helper's server may still be closing).
  const bool childLeft = !ProcessFacts::children(::getpid()).empty();
  const std::size_t filesLeft = ProcessFacts::runFilesIn(folder + "/tmp").size();
  std::printf(
      "after %d runs: descriptors %d before, %d after; children left: %s; velmora-run- files "
      "left: %zu\n",
      kTrivialRounds * 2 * kCalls + kLargeRounds + 2, descriptorsBefore,
      ProcessFacts::openDescriptors(::getpid()), childLeft ? "yes" : "none", filesLeft);
  if (childLeft || filesLeft != 0) fail("a run left a child or its output file behind");

  fs::remove_all(folder);
  return 0;
}

}  // namespace velmora

int main() {
  return velmora::run();
}
