// Streaming runs as the application sees them: Outside::runStreaming in this process and
// HelperClient::sendStreaming through the real helper, with a stand-in agent that writes one
// JSON object per line to standard output and its log to standard error; and the client facing
// a helper that answers a streaming run with one reply, as a helper of an earlier version does.
#include <time.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/Outside.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"
#include "support/TestListener.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the application made of an agent's output: its standard output cut into lines as they
// came, with the time each line was complete, and its standard error.
struct AgentView {
  std::vector<std::string> lines;
  std::vector<double> completed;
  std::string partial;
  std::string errors;

  void take(RunStream stream, std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (stream == RunStream::errors) {
      errors += text;
      return;
    }
    partial += text;
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, end));
      completed.push_back(monotonicSeconds());
      partial.erase(0, end + 1);
    }
  }
};

class StreamingClientTest : public ::testing::Test {
 protected:
  StreamingClientTest() {
    std::string pattern = (fs::temp_directory_path() / "velmora-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    fs::create_directories(folder_ + "/tmp");
    // An agent: three events a third of a second apart, each split across two writes, the log
    // on standard error; the last event says when the agent wrote its first.
    agent_ = folder_ + "/claude";
    std::ofstream(agent_)
        << "#!/usr/bin/python3\n"
           "import json, sys, time\n"
           "first = time.clock_gettime(time.CLOCK_MONOTONIC)\n"
           "for i in range(3):\n"
           "    line = json.dumps({'type': 'progress', 'step': i, 'first': first})\n"
           "    sys.stdout.write(line[:5]); sys.stdout.flush(); time.sleep(0.05)\n"
           "    sys.stdout.write(line[5:] + '\\n'); sys.stdout.flush()\n"
           "    sys.stderr.write('log %d\\n' % i); sys.stderr.flush()\n"
           "    time.sleep(0.3)\n";
    fs::permissions(agent_, fs::perms::owner_all);
  }
  ~StreamingClientTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  HelperRun agentRun() const {
    HelperRun run;
    run.id = "agent";
    run.executable = agent_;
    run.timeout = 60;
    return run;
  }

  // The agent's view checked: three whole JSON lines in order, the first complete well before
  // the agent ended, the log apart.
  static void expectLive(const AgentView& view) {
    ASSERT_EQ(view.lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(view.lines[i].starts_with(
          "{\"type\": \"progress\", \"step\": " + std::to_string(i) + ","))
          << view.lines[i];
      EXPECT_TRUE(view.lines[i].ends_with("}")) << view.lines[i];
    }
    EXPECT_EQ(view.partial, "");
    EXPECT_EQ(view.errors, "log 0\nlog 1\nlog 2\n");
    // The last two lines came a third of a second apart, as written, not together at the end.
    EXPECT_GT(view.completed[2] - view.completed[1], 0.2);
  }

  std::string folder_;
  std::string agent_;
};

TEST_F(StreamingClientTest, InThisProcessTheApplicationReadsTheAgentLineByLine) {
  const char* previous = std::getenv("TMPDIR");
  const std::string restore = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", (folder_ + "/tmp").c_str(), 1);
  AgentView view;
  std::optional<Outside::RunResult> result;
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        result = co_await Outside::runStreaming(
            agentRun(), /*separatesErrors=*/true,
            [&](RunStream stream, std::span<const std::uint8_t> bytes) {
              view.take(stream, bytes);
            });
      },
      asio::detached);
  loop.run();
  if (previous != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_TRUE(result->output.empty());
  expectLive(view);
  EXPECT_TRUE(fs::is_empty(folder_ + "/tmp"));
}

TEST_F(StreamingClientTest, ThroughTheHelperTheApplicationReadsTheAgentLineByLine) {
  TempHome home;
  HelperProcess helper(home, {"TMPDIR=" + folder_ + "/tmp"});
  ASSERT_TRUE(helper.waitUntilServing());
  const HelperClient client(home.socketPath(), /*launches=*/false, /*checksPeer=*/true);
  AgentView view;
  std::optional<HelperReply> last;
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        HelperRequest::Run request{agentRun()};
        request.more = true;
        request.separatesErrors = true;
        // Named, not temporaries of the co_await: g++ 12 destroys those twice.
        HelperRequest whole{request};
        std::function<void(HelperReply)> onFrame = [&](HelperReply frame) {
          if (frame.data) view.take(RunStream::output, *frame.data);
          if (frame.errorData) view.take(RunStream::errors, *frame.errorData);
        };
        last = co_await client.sendStreaming(std::move(whole), 60, std::move(onFrame));
      },
      asio::detached);
  loop.run();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 0);
  EXPECT_FALSE(last->continues);
  expectLive(view);
}

TEST_F(StreamingClientTest, AHelperThatAnswersWithOneReplyIsReadAsTheFinalOneAndAskedOnce) {
  const std::string socketPath = folder_ + "/helper.sock";
  struct Case {
    TestListener::Behavior behavior;
    std::string reply;
    bool replied;
  };
  const Case cases[] = {
      {TestListener::Behavior::reply, R"({"status":0,"data":"aGk="})", true},
      {TestListener::Behavior::readThenClose, "", false},
  };
  for (const auto& c : cases) {
    TestListener listener(socketPath, c.behavior, bytesOf(c.reply));
    ASSERT_TRUE(listener.listening());
    // Launching, so that a failed exchange would be tried again if it were a request that may.
    const HelperClient client(socketPath, /*launches=*/true, /*checksPeer=*/true);
    int frames = 0;
    std::optional<HelperReply> last;
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          HelperRequest::Run request{agentRun()};
          request.more = true;
          HelperRequest whole{request};
          std::function<void(HelperReply)> onFrame = [&](HelperReply) { ++frames; };
          last = co_await client.sendStreaming(std::move(whole), 5, std::move(onFrame));
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(last.has_value(), c.replied);
    if (last) {
      EXPECT_EQ(last->status, 0);
      EXPECT_EQ(last->data, bytesOf("hi"));
    }
    ASSERT_EQ(listener.requests().size(), 1u) << "a streaming run was written again";
    EXPECT_NE(std::string(textOf(listener.requests()[0])).find(R"("more":true)"),
              std::string::npos);
  }
}

}  // namespace

}  // namespace velmora
