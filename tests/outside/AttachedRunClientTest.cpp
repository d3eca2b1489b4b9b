// Attached runs as the application sees them: Outside::runAttached and Outside::signal in a
// process that is not sandboxed (the work done in-process) and in one inside a real sandbox of
// the container kind (through the real helper), each holding the stand-in agent's conversation
// over its own pipes and interrupting the stand-in downloader; and the client facing a helper
// that predates attaching.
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
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/Pipes.h"
#include "support/Sandbox.h"
#include "support/StandInTools.h"
#include "support/TempHome.h"
#include "support/TestListener.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

class AttachedRunClientTest : public ::testing::Test {
 protected:
  AttachedRunClientTest() {
    std::string pattern = (fs::temp_directory_path() / "velmora-attached-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    agent_ = write("agent/claude", StandInTools::agentScript());
    downloader_ = write("downloader/yt-dlp", StandInTools::downloaderScript());
  }
  ~AttachedRunClientTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string write(const std::string& name, const std::string& script) {
    const std::string path = folder_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::vector<std::string> probeArguments() const { return {"attached", agent_, downloader_}; }

  // What the probe prints when both runs went as they should: the conversation held, the
  // agent's log (its standard error, not handed) captured, the downloader's final line after
  // SIGINT and its own exit 0, nothing of it captured.
  static std::string expected() {
    return std::string(
               "conversation: as expected\n"
               "agent: status 0, 0 bytes, text , captured \"agent: input closed after 2 "
               "turns\n\"\n"
               "download: 3 progress lines, interrupted true, ended true, last line ") +
           StandInTools::kDownloaderFinalLine +
           "\n"
           "downloader: status 0, 0 bytes, text , by signal false, stopped false, captured "
           "\"\"\n";
  }

  std::string folder_;
  std::string agent_;
  std::string downloader_;
};

TEST_F(AttachedRunClientTest, InThisProcessTheApplicationConversesAndInterrupts) {
  const auto result = runProgram(VELMORA_OUTSIDE_PROBE_PROGRAM, probeArguments(), {}, 90);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, expected());
}

TEST_F(AttachedRunClientTest, FromAContainerSandboxTheApplicationConversesAndInterrupts) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  const auto result = Sandbox::run(home, VELMORA_OUTSIDE_PROBE_PROGRAM, probeArguments());
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, expected());
  EXPECT_TRUE(helper.process().running());
}

TEST_F(AttachedRunClientTest, AHelperThatPredatesAttachingIsLeftAtItsFirstFrameAndAskedOnce) {
  const std::string socketPath = folder_ + "/helper.sock";
  // What a helper that knows no attaching answers a streaming run with: a frame of its
  // output, or its one reply; and a refusal.
  const char* firstFrames[] = {
      R"({"continues":true,"data":"aGk="})",
      R"({"status":0,"data":"aGk="})",
      R"({"error":"not run"})",
  };
  for (const char* first : firstFrames) {
    TestListener listener(socketPath, TestListener::Behavior::reply, bytesOf(first));
    ASSERT_TRUE(listener.listening());
    // Launching, so that a failed exchange would be tried again if it were a request that may.
    const HelperClient client(socketPath, /*launches=*/true, /*checksPeer=*/true);
    auto output = Pipes::make();
    int frames = 0;
    std::optional<HelperReply> last;
    bool finished = false;
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          HelperRequest::Run request{HelperRun{.id = "old", .executable = agent_, .timeout = 5}};
          request.more = true;
          request.attaches = {1};
          HelperRequest whole{request};
          std::function<void(HelperReply)> onFrame = [&](HelperReply) { ++frames; };
          std::vector<UniqueFd> passed;
          passed.push_back(std::move(output.write));
          last = co_await client.sendAttached(std::move(whole), std::move(passed), 5,
                                              std::move(onFrame));
          finished = true;
        },
        asio::detached);
    loop.run();
    EXPECT_TRUE(finished) << first;
    EXPECT_EQ(frames, 0) << first;
    EXPECT_FALSE(last) << first;
    // The client closed its copy: the pipe's only writer was what the stand-in was passed.
    Pipes::LineReader reader(output.read.get());
    EXPECT_TRUE(reader.ended(10)) << first;
    ASSERT_EQ(listener.requests().size(), 1u) << "an attached run was written again";
    EXPECT_NE(std::string(textOf(listener.requests()[0])).find(R"("attaches":[1])"),
              std::string::npos);
  }
}

}  // namespace

}  // namespace velmora
