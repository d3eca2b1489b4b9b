// Streaming runs: the delay from a tool's write to the application's callback through the
// helper's socket (HelperClient::sendStreaming against the helper's server), against a bare
// relay that copies the tool's pipe into a Unix socket and a reader of that socket; and 32 MiB
// of output streamed against the same tool's single-reply run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "support/Timing.h"

// Measures two costs of streaming a tool's output through the helper's socket: the delay of each
// small write, and the time to move a large output. For delays, a script prints its own clock
// reading on each line, and the receiver subtracts that from the time of arrival, once through a
// hand-made relay and once through the server. For volume, the same 32 MiB come back as one reply
// and then as a stream. The server runs inside this process, and both parts share one temporary
// folder that must be recorded before anything can fail and clean up.
extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 300;
// Kept as text because it goes into the tool's argument list and the printed summary unchanged.
// With 300 lines a round lasts at least 3 seconds, and three rounds give 900 delays each way, so
// the 99th percentile rests on about nine samples.
constexpr const char* kGapSeconds = "0.01";
constexpr int kLatencyRounds = 3;
constexpr std::size_t kLargeOutput = 32u << 20;
constexpr int kLargeRounds = 5;

std::string& benchFolder() {
  static std::string folder;
  return folder;
}

// std::exit does not unwind the stack of run(), so the folder has to be removed here. The empty
// check covers a failure before the folder has been made.
void fail(const char* what) {
  std::fprintf(stderr, "StreamingRunBench: %s\n", what);
  std::error_code ignored;
  if (!benchFolder().empty()) fs::remove_all(benchFolder(), ignored);
  std::exit(1);
}

// Reads the timestamps of whole lines out of `text` (keeping a split line for the next piece)
// and adds each one's delay until now to `delays`.
void addDelays(std::string& text, std::vector<double>& delays) {
  // One reading serves every line in the piece, since they arrived together. With now at 1.75 and
  // text "1.5\n2.", a delay of 0.25 is added and "2." stays for the next call. The result means
  // something only while the tool stamps its lines from the same clock.
  const double now = Timing::monotonicSeconds();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    delays.push_back(now - std::stod(text.substr(start, end - start)));
  text.erase(0, start);
}

HelperRun runOf(const std::string& executable, std::vector<std::string> arguments) {
  HelperRun run;
  run.id = "bench";
  run.executable = executable;
  run.arguments = std::move(arguments);
  run.timeout = 600;
  return run;
}

HelperRequest streaming(HelperRun run) {
  HelperRequest::Run request{std::move(run)};
  request.more = true;
  return HelperRequest{std::move(request)};
}

// Runs `request` as a streaming run through `client` on a loop of this thread, handing each
// frame's output to `onOutput`; false when it did not end with status 0.
template <typename OnOutput>
bool stream(const HelperClient& client, HelperRequest request, OnOutput onOutput) {
  // The coroutine refers to this frame's variables, which is sound because loop.run() returns only
  // once it has finished. An exception inside it is dropped by asio::detached, leaving `last`
  // empty, so the caller sees false.
  asio::io_context loop;
  std::optional<HelperReply> last;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        std::function<void(HelperReply)> onFrame = [&](HelperReply frame) {
          if (frame.data) onOutput(*frame.data);
        };
        last = co_await client.sendStreaming(std::move(request), 600, std::move(onFrame));
      },
      asio::detached);
  loop.run();
  return last && last->status == 0;
}

// The delays of the tool's lines through the helper.
void throughHelper(const HelperClient& client, const std::string& tool,
                   std::vector<double>& delays) {
  // Lives across all frames, because a frame may end in the middle of a line.
  std::string text;
  const bool ended = stream(client, streaming(runOf(tool, {std::to_string(kLines), kGapSeconds})),
                            [&](const Bytes& data) {
                              text.append(data.begin(), data.end());
                              addDelays(text, delays);
                            });
  if (!ended) fail("a streaming run failed");
}

// The delays of the tool's lines through a bare relay: the tool's standard output is a pipe, a
// thread copies it into one end of a Unix socket pair, and this thread reads the other end.
void throughRelay(const std::string& tool, std::vector<double>& delays) {
  int pipe[2];
  int pair[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    fail("no pipe or socket pair");
  }
  // The copy made on descriptor 1 loses the close-on-exec flag while the originals keep it, so the
  // tool holds only its standard output. This process must then close its own write end, or the
  // relay would never read end of file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  std::string lines = std::to_string(kLines);
  char* argv[] = {const_cast<char*>(tool.c_str()), lines.data(), const_cast<char*>(kGapSeconds),
                  nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ) != 0) fail("no spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::thread relay([in = pipe[0], out = pair[0]] {
    char buffer[65536];
    for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
      // A stream socket may accept only part of the buffer, so the rest is sent from where the
      // last call stopped.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n =
            ::send(out, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    }
    ::shutdown(out, SHUT_WR);
  });
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(pair[1], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
    addDelays(text, delays);
  }
  // The reading loop above ends because the relay shuts down its sending side after the tool's end
  // of file. Descriptors are closed only after the join, when the thread can no longer use them.
  relay.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (const int fd : {pipe[0], pair[0], pair[1]})
    ::close(fd);
}

void run() {
  std::string pattern = (fs::temp_directory_path() / "velmora-streambench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
  // mkdtemp has filled in the real name in place, so only now can it be recorded for fail() to
  // remove.
  const std::string folder = benchFolder() = pattern;
  fs::create_directories(folder + "/tmp");
  fs::create_directories(folder + "/tools");
  ::setenv("TMPDIR", (folder + "/tmp").c_str(), 1);

  const std::string lineTool = folder + "/tools/claude";
  // Each line is flushed at once; Python would otherwise buffer output to a pipe, and the delays
  // would include that wait. The temporary stream closes at the end of the statement, so the
  // script is complete before it is run.
  std::ofstream(lineTool) << "#!/usr/bin/python3\n"
                             "import sys, time\n"
                             "out = sys.stdout\n"
                             "for i in range(int(sys.argv[1])):\n"
                             "    out.write('%.9f\\n' % time.clock_gettime(time.CLOCK_MONOTONIC))\n"
                             "    out.flush()\n"
                             "    time.sleep(float(sys.argv[2]))\n";
  fs::create_directories(folder + "/tools/large");
  const std::string data = folder + "/data";
  {
    std::mt19937 generator(7);
    std::string bytes(kLargeOutput, '\0');
    for (auto& byte : bytes)
      byte = static_cast<char>(generator());
    std::ofstream(data) << bytes;
  }
  const std::string largeTool = folder + "/tools/large/codex";
  std::ofstream(largeTool) << "#!/bin/sh\nexec cat '" << data << "'\n";
  fs::permissions(lineTool, fs::perms::owner_all);
  fs::permissions(largeTool, fs::perms::owner_all);

  const std::string socketPath = folder + "/helper.sock";
  HelperServer server(socketPath, "1.0", /*checksPeers=*/false);
  if (!server.start()) fail("the helper's server did not start");
  const HelperClient client(socketPath, /*launches=*/false, /*checksPeer=*/false);

  std::vector<double> helper, relay;
  // The two ways alternate, so a slow spell of the machine tends to touch both.
  for (int round = 0; round < kLatencyRounds; ++round) {
    throughRelay(lineTool, relay);
    throughHelper(client, lineTool, helper);
  }
  if (helper.size() != relay.size()) fail("the two ways saw different lines");
  std::printf("%zu lines each way, %s s apart\n", helper.size(), kGapSeconds);
  Timing::report("streaming_run.latency_median", "write to callback, median: helper vs bare relay",
                 Timing::percentile(helper, 0.5), Timing::percentile(relay, 0.5), 2.0);
  Timing::report("streaming_run.latency_p99", "write to callback, p99: helper vs bare relay",
                 Timing::percentile(helper, 0.99), Timing::percentile(relay, 0.99), 3.0);

  const HelperRun large = runOf(largeTool, {});
  std::vector<double> streamed, single;
  // Runs six times and drops the first, leaving five samples and a true middle one for the median.
  for (int round = 0; round <= kLargeRounds; ++round) {
    const auto singleStart = std::chrono::steady_clock::now();
    asio::io_context loop;
    std::optional<HelperReply> reply;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          HelperRequest once{HelperRequest::Run{large}};
          reply = co_await client.send(std::move(once), 600);
        },
        asio::detached);
    loop.run();
    if (!reply || reply->status != 0 || !reply->data || reply->data->size() != kLargeOutput) {
      fail("the single-reply run failed");
    }
    // Frees the 32 MiB before the next clock reading, so that its release counts towards the
    // single-reply run.
    reply.reset();
    const auto streamStart = std::chrono::steady_clock::now();
    std::size_t got = 0;
    if (!stream(client, streaming(large), [&](const Bytes& bytes) { got += bytes.size(); }) ||
        got != kLargeOutput) {
      fail("the streamed run failed");
    }
    const auto end = std::chrono::steady_clock::now();
    if (round == 0) continue;  // warm-up
    single.push_back(std::chrono::duration<double>(streamStart - singleStart).count());
    streamed.push_back(std::chrono::duration<double>(end - streamStart).count());
  }
  Timing::report("streaming_run.output_32mib", "32 MiB output: streamed vs one reply",
                 Timing::percentile(streamed, 0.5), Timing::percentile(single, 0.5), 1.1);

  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

}  // namespace velmora

int main() {
  velmora::run();
  return 0;
}
