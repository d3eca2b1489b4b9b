// Streaming runs through the real helper: output frames as the tool writes, then the final
// reply; the peer's leaving stops the run. The tools are small scripts named claude in a
// temporary folder.
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/HelperProcess.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/SanitizedBuild.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Waits up to `seconds` until `condition` holds.
template <typename Condition>
bool eventually(Condition condition, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t pidIn(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// One frame as the test saw it arrive.
struct Arrived {
  HelperReply reply;
  double at = 0;  // monotonic seconds
};

// A streaming run's exchange as a plain client makes it.
class StreamClient {
 public:
  StreamClient(const std::string& socketPath, const HelperRun& run, bool separatesErrors = false,
               double receiveSeconds = 60) {
    fd_ = RawClient::connect(socketPath, receiveSeconds);
    HelperRequest::Run request{run};
    request.more = true;
    request.separatesErrors = separatesErrors;
    const auto payload = HelperRequest{request}.encode();
    written_ = fd_ && payload && HelperWire::write(*payload, fd_.get());
  }

  bool written() const { return written_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // The next frame, or absent when the connection ended without one.
  std::optional<Arrived> next() {
    auto payload = HelperWire::read(fd_.get());
    if (!payload) return std::nullopt;
    auto reply = HelperReply::decode(*payload);
    if (!reply) return std::nullopt;
    return Arrived{std::move(*reply), monotonicSeconds()};
  }

  // Every frame up to the final one (included); ends early when the connection does.
  std::vector<Arrived> all() {
    std::vector<Arrived> frames;
    while (auto frame = next()) {
      const bool last = !frame->reply.continues.value_or(false);
      frames.push_back(std::move(*frame));
      if (last) break;
    }
    return frames;
  }

 private:
  UniqueFd fd_;
  bool written_ = false;
};

// What came of one streaming run: the streams as they arrived, and the final reply.
struct Streamed {
  std::string output;
  std::string errors;
  std::optional<HelperReply> last;
  int continuing = 0;  // frames with `continues`
};

Streamed joined(const std::vector<Arrived>& frames) {
  Streamed streamed;
  for (const auto& frame : frames) {
    if (frame.reply.data) streamed.output += textOf(*frame.reply.data);
    if (frame.reply.errorData) streamed.errors += textOf(*frame.reply.errorData);
    if (frame.reply.continues.value_or(false)) {
      ++streamed.continuing;
    } else {
      streamed.last = frame.reply;
    }
  }
  return streamed;
}

class StreamingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temporaryFolder());
    ASSERT_TRUE(helper_.waitUntilServing());
    StreamClient warmUp(home_.socketPath(), runOf(shell("exit 0")));
    ASSERT_TRUE(warmUp.written());
    ASSERT_EQ(joined(warmUp.all()).last->status, 0);
    baseline_ = helper_.settledDescriptors(30);
  }

  void TearDown() override {
    // After every run: no output file, no child, no descriptor left.
    EXPECT_TRUE(eventually([&] { return ProcessFacts::runFilesIn(temporaryFolder()).empty(); }));
    EXPECT_TRUE(eventually([&] { return helper_.children().empty(); })) << helper_.children();
    EXPECT_LE(helper_.settledDescriptors(30), baseline_);
    EXPECT_TRUE(helper_.process().running());
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string temporaryFolder() const { return folder_ + "/tmp"; }

  // A tool named claude running `body` under /bin/sh.
  std::string shell(const std::string& body) { return tool("#!/bin/sh\n" + body + "\n"); }
  std::string tool(const std::string& script) {
    const std::string folder = folder_ + "/tools/" + std::to_string(tools_++);
    fs::create_directories(folder);
    const std::string path = folder + "/claude";
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static HelperRun runOf(const std::string& executable, double timeout = 60) {
    HelperRun run;
    run.id = "stream";
    run.executable = executable;
    run.timeout = timeout;
    return run;
  }

  std::string folder_ = [] {
    std::string pattern = (fs::temp_directory_path() / "velmora-stream-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  int tools_ = 0;
  TempHome home_;
  HelperProcess helper_{home_, {"TMPDIR=" + temporaryFolder()}};
  std::size_t baseline_ = 0;
};

TEST_F(StreamingRunTest, EachLineArrivesSoonAfterTheToolWroteIt) {
  // The tool writes, with each line, the moment it wrote it (the same clock as this test's).
  const std::string tool = this->tool(
      "#!/usr/bin/python3\n"
      "import sys, time\n"
      "for i in range(5):\n"
      "    print('%d %.6f' % (i, time.clock_gettime(time.CLOCK_MONOTONIC)), flush=True)\n"
      "    time.sleep(1)\n");
  StreamClient client(home_.socketPath(), runOf(tool));
  ASSERT_TRUE(client.written());
  const auto frames = client.all();
  std::vector<std::pair<double, double>> lines;  // written, arrived
  for (const auto& frame : frames) {
    if (!frame.reply.data) continue;
    std::istringstream text(std::string(textOf(*frame.reply.data)));
    int index = 0;
    double written = 0;
    while (text >> index >> written)
      lines.emplace_back(written, frame.at);
  }
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& [written, arrived] : lines) {
    EXPECT_LT(arrived - written, 0.5) << "a line came late";
  }
  EXPECT_EQ(joined(frames).last->status, 0);
  EXPECT_FALSE(joined(frames).last->data);
}

TEST_F(StreamingRunTest, ToolsThatEndEachTheirWayGiveTheirOutputThenTheirStatus) {
  struct Case {
    const char* what;
    std::string body;
    double timeout;
    bool separatesErrors;
    std::string output;
    std::string errors;
    int status;
    bool endedBySignal = false;
    std::optional<std::string> stoppedBy = std::nullopt;
  };
  const Case cases[] = {
      {"both streams merged", "echo out; echo err >&2; exit 3", 60, false, "out\nerr\n", "", 3},
      {"both streams apart", "echo out; echo err >&2; exit 3", 60, true, "out\n", "err\n", 3},
      {"silent for long", "sleep 3; echo late", 60, false, "late\n", "", 0},
      {"closes its output early", "echo early; exec 1>&- 2>&-; sleep 1; exit 4", 60, true,
       "early\n", "", 4},
      {"dies", "echo partial; kill -KILL $$", 60, false, "partial\n", "", 9, true},
      {"ignores SIGTERM past its limit", "trap '' TERM; echo stays; sleep 30", 1, false, "stays\n",
       "", 9, true, "timeLimit"},
  };
  for (const auto& c : cases) {
    StreamClient client(home_.socketPath(), runOf(shell(c.body), c.timeout), c.separatesErrors);
    ASSERT_TRUE(client.written()) << c.what;
    const auto streamed = joined(client.all());
    ASSERT_TRUE(streamed.last) << c.what;
    EXPECT_EQ(streamed.output, c.output) << c.what;
    EXPECT_EQ(streamed.errors, c.errors) << c.what;
    EXPECT_EQ(streamed.last->status, c.status) << c.what;
    EXPECT_EQ(streamed.last->endedBySignal, c.endedBySignal) << c.what;
    EXPECT_EQ(streamed.last->stoppedBy, c.stoppedBy) << c.what;
    EXPECT_FALSE(streamed.last->data || streamed.last->errorData || streamed.last->error) << c.what;
    EXPECT_GE(streamed.continuing, 1) << c.what;
  }
}

TEST_F(StreamingRunTest, ARefusedRunEndsWithTheErrorAlone) {
  StreamClient client(home_.socketPath(), runOf(folder_ + "/nowhere/claude"));
  ASSERT_TRUE(client.written());
  const auto frames = client.all();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].reply.error, "not run");
  EXPECT_FALSE(frames[0].reply.continues);
}

TEST_F(StreamingRunTest, APeerThatLeavesBeforeTheEndStopsTheRun) {
  // Once after the first frame, once while the tool is silent.
  for (const bool afterOutput : {true, false}) {
    const std::string pidFile = folder_ + "/pid" + std::to_string(afterOutput);
    const std::string body = "echo $$ > '" + pidFile + "'; " + (afterOutput ? "echo hello; " : "") +
                             "trap '' TERM; sleep 300 & wait";
    StreamClient client(home_.socketPath(), runOf(shell(body)));
    ASSERT_TRUE(client.written());
    if (afterOutput) {
      const auto frame = client.next();
      ASSERT_TRUE(frame && frame->reply.data);
    }
    ASSERT_TRUE(eventually([&] { return pidIn(pidFile) > 0; }));
    const pid_t pid = pidIn(pidFile);
    client.close();
    // SIGTERM is ignored: the kill after the grace ends it, and the sleep with it.
    EXPECT_TRUE(eventually([&] { return ProcessFacts::hasEnded(pid); }, 20))
        << "the run still runs";
    if (!ProcessFacts::hasEnded(pid)) ::kill(-pid, SIGKILL);
  }
}

TEST_F(StreamingRunTest, AStalledReaderHoldsTheToolBackOnceTheSpoolIsFull) {
  // Blocks of 1 MiB, each opening with its number; the tool marks when it has written them all.
  constexpr std::size_t kBlock = 1 << 20;
  const std::size_t blocks = SanitizedBuild::underThreadSanitizer() ? 32 : 64;
  const std::string done = folder_ + "/written";
  const std::string tool = this->tool(
      "#!/usr/bin/python3\n"
      "import sys\n"
      "body = bytes(i % 251 for i in range(" +
      std::to_string(kBlock - 8) +
      "))\n"
      "out = sys.stdout.buffer\n"
      "for k in range(" +
      std::to_string(blocks) +
      "):\n"
      "    out.write(k.to_bytes(8, 'big') + body)\n"
      "out.flush()\n"
      "open('" +
      done + "', 'w').close()\n");
  const std::size_t peakBefore = ProcessFacts::peakResidentBytes(helper_.process().pid());
  StreamClient client(home_.socketPath(), runOf(tool, 600));
  ASSERT_TRUE(client.written());
  // Nothing is read: the run's file fills up to its bound, and then the tool waits on its
  // writes instead of filling the temporary folder.
  const auto spooled = [&] {
    std::uintmax_t bytes = 0;
    for (const std::string& name : ProcessFacts::runFilesIn(temporaryFolder())) {
      std::error_code ignored;
      const auto size = fs::file_size(temporaryFolder() + "/" + name, ignored);
      if (!ignored) bytes += size;
    }
    return bytes;
  };
  ASSERT_TRUE(eventually([&] { return spooled() >= HelperWork::streamSpoolAhead; }, 60))
      << "the run's file holds " << spooled() << " bytes";
  // Long enough for a tool that is not held back to write everything.
  EXPECT_FALSE(eventually([&] { return fs::exists(done); }, 3)) << "the tool was not held back";
  // The bound, and what the connection to the reader took before it stalled.
  EXPECT_LT(spooled(), 2 * HelperWork::streamSpoolAhead);

  std::size_t position = 0;
  bool inOrder = true;
  std::optional<HelperReply> last;
  while (auto frame = client.next()) {
    if (frame->reply.data) {
      for (const std::uint8_t byte : *frame->reply.data) {
        const std::size_t inBlock = position % kBlock;
        const std::uint8_t expected =
            inBlock < 8 ? static_cast<std::uint8_t>((position / kBlock) >> (8 * (7 - inBlock)))
                        : static_cast<std::uint8_t>((inBlock - 8) % 251);
        if (byte != expected && inOrder) {
          ADD_FAILURE() << "byte " << position << " is " << int(byte) << ", not " << int(expected);
          inOrder = false;
        }
        ++position;
      }
    }
    if (!frame->reply.continues.value_or(false)) {
      last = frame->reply;
      break;
    }
  }
  EXPECT_EQ(position, blocks * kBlock);
  EXPECT_TRUE(inOrder);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 0);
  // The helper holds one piece and its frame at a time, not the output: well under 64 MiB more
  // than before (the sanitizers' own bookkeeping allowed for).
  const std::size_t peakAfter = ProcessFacts::peakResidentBytes(helper_.process().pid());
  EXPECT_LT(peakAfter - std::min(peakAfter, peakBefore),
            static_cast<std::size_t>(
                SanitizedBuild::residentBound(std::int64_t{64} << 20, std::int64_t{256} << 20)));
}

TEST_F(StreamingRunTest, AHundredStreamsAtOnceEachGetTheirOwnOutput) {
  constexpr int kStreams = 100;
  const std::string tool = shell("for i in 1 2 3; do echo \"$1 $i\"; sleep 0.3; done; exit 5");
  const std::size_t residentBefore = ProcessFacts::residentBytes(helper_.process().pid());
  std::vector<std::future<Streamed>> runs;
  for (int i = 0; i < kStreams; ++i) {
    runs.push_back(std::async(std::launch::async, [this, &tool, i] {
      auto run = runOf(tool);
      run.id = "stream-" + std::to_string(i);
      run.arguments = {std::to_string(i)};
      StreamClient client(home_.socketPath(), run);
      return joined(client.all());
    }));
  }
  std::size_t residentMost = 0;
  for (int i = 0; i < kStreams; ++i) {
    residentMost = std::max(residentMost, ProcessFacts::residentBytes(helper_.process().pid()));
    const auto streamed = runs[i].get();
    const std::string n = std::to_string(i);
    EXPECT_EQ(streamed.output, n + " 1\n" + n + " 2\n" + n + " 3\n") << i;
    ASSERT_TRUE(streamed.last) << i;
    EXPECT_EQ(streamed.last->status, 5) << i;
  }
  EXPECT_LT(residentMost - std::min(residentMost, residentBefore),
            static_cast<std::size_t>(
                SanitizedBuild::residentBound(std::int64_t{64} << 20, std::int64_t{256} << 20)));
}

TEST_F(StreamingRunTest, APlainRunIsAnsweredAsItEverWas) {
  auto run = runOf(shell("echo out; echo err >&2; exit 2"));
  const auto payload = HelperRequest{HelperRequest::Run{run}}.encode();
  EXPECT_EQ(RawClient::exchange(home_.socketPath(), textOf(*payload)),
            R"({"status":2,"data":"b3V0CmVycgo=","endedBySignal":false})");
}

}  // namespace

}  // namespace velmora
