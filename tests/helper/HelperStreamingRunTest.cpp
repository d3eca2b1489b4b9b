// Streaming runs through the real helper: output frames as the tool writes, then the final
// reply; the peer's leaving stops the run. Attached runs: the tool reads and writes the peer's
// own pipes, passed with the request; what the helper refuses of them; signals by id. The tools
// are small scripts named claude (or yt-dlp) in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
#include "support/Pipes.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/SanitizedBuild.h"
#include "support/StandInTools.h"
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

// What an attached run's request passes: `descriptors`, which become the tool's `attaches`.
struct Passing {
  std::vector<int> descriptors;
  std::vector<int> attaches;
};

// A streaming run's exchange as a plain client makes it; with `passing`, an attached run's.
class StreamClient {
 public:
  StreamClient(const std::string& socketPath, const HelperRun& run, bool separatesErrors = false,
               double receiveSeconds = 60, const Passing& passing = {}) {
    fd_ = RawClient::connect(socketPath, receiveSeconds);
    HelperRequest::Run request{run};
    request.more = true;
    request.separatesErrors = separatesErrors;
    request.attaches = passing.attaches;
    const auto payload = HelperRequest{request}.encode();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    written_ = fd_ && payload &&
               (passing.descriptors.empty()
                    ? HelperWire::write(*payload, fd_.get())
                    : HelperWire::writePassing(*payload, fd_.get(), passing.descriptors, deadline));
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
  std::string tool(const std::string& script, const std::string& name = "claude") {
    const std::string folder = folder_ + "/tools/" + std::to_string(tools_++);
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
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

// ---- Attached runs ---------------------------------------------------------------------------

// Whether `frame` is an attached run's first frame and nothing more.
bool saysAttached(const std::optional<Arrived>& frame) {
  return frame && frame->reply.encode() == bytesOf(R"({"continues":true,"attached":true})");
}

TEST_F(StreamingRunTest, AnAttachedAgentHoldsItsConversationOverThePeersOwnPipes) {
  auto toAgent = Pipes::make();
  auto fromAgent = Pipes::make();
  StreamClient client(home_.socketPath(), runOf(tool(StandInTools::agentScript())),
                      /*separatesErrors=*/false, 60,
                      Passing{{toAgent.read.get(), fromAgent.write.get()}, {0, 1}});
  ASSERT_TRUE(client.written());
  // Only the agent holds these ends now: its end closes them.
  toAgent.read.reset();
  fromAgent.write.reset();
  ASSERT_TRUE(saysAttached(client.next()));

  const auto seen = StandInTools::converse(toAgent.write.get(), fromAgent.read.get(),
                                           [&] { toAgent.write.reset(); });
  EXPECT_EQ(seen, StandInTools::expectedConversation());
  const auto streamed = joined(client.all());
  ASSERT_TRUE(streamed.last);
  EXPECT_EQ(streamed.last->status, 0);
  EXPECT_EQ(streamed.last->endedBySignal, false);
  EXPECT_FALSE(streamed.last->stoppedBy || streamed.last->error);
  // Standard error was not handed: it came as captured output.
  EXPECT_EQ(streamed.output, "agent: input closed after 2 turns\n");
}

TEST_F(StreamingRunTest, AnAttachedDownloaderInterruptedBySigintFinishesByItself) {
  auto fromTool = Pipes::make();
  auto run = runOf(tool(StandInTools::downloaderScript(), "yt-dlp"));
  run.id = "download";
  StreamClient client(home_.socketPath(), run, /*separatesErrors=*/true, 60,
                      Passing{{fromTool.write.get()}, {1}});
  ASSERT_TRUE(client.written());
  fromTool.write.reset();
  ASSERT_TRUE(saysAttached(client.next()));

  const auto download = StandInTools::interruptDownload(fromTool.read.get(), [&] {
    return RawClient::exchange(home_.socketPath(),
                               R"({"signal":{"id":"download","signal":"SIGINT"}})") ==
           R"({"found":true})";
  });
  EXPECT_EQ(download.progressLines, 3);
  EXPECT_TRUE(download.interrupted);
  EXPECT_EQ(download.lastLine, StandInTools::kDownloaderFinalLine);
  EXPECT_TRUE(download.ended);
  const auto streamed = joined(client.all());
  ASSERT_TRUE(streamed.last);
  EXPECT_EQ(streamed.last->status, 0);
  EXPECT_EQ(streamed.last->endedBySignal, false);
  EXPECT_FALSE(streamed.last->stoppedBy);
  EXPECT_EQ(streamed.output + streamed.errors, "");
}

TEST_F(StreamingRunTest, ASignalReachesARunOfEveryKindByItsId) {
  EXPECT_EQ(
      RawClient::exchange(home_.socketPath(), R"({"signal":{"id":"none","signal":"SIGINT"}})"),
      R"({"found":false})");
  for (const char* name : {"SIGSEGV", "SIGUSR3", "sigint", "2", ""}) {
    EXPECT_EQ(
        RawClient::exchange(home_.socketPath(),
                            std::string(R"({"signal":{"id":"none","signal":")") + name + "\"}}"),
        R"({"error":"not signalled"})")
        << name;
  }
  enum class Kind { plain, streamed, attached };
  for (const Kind kind : {Kind::plain, Kind::streamed, Kind::attached}) {
    const std::string ready = folder_ + "/ready" + std::to_string(static_cast<int>(kind));
    auto run = runOf(shell("trap 'echo got USR1; exit 7' USR1; touch '" + ready +
                           "'; while :; do sleep 0.1; done"));
    run.id = "signalled";
    auto output = Pipes::make();
    std::future<std::optional<HelperReply>> ending = std::async(std::launch::async, [&] {
      std::optional<HelperReply> last;
      if (kind == Kind::plain) {
        auto reply = RawClient::exchange(home_.socketPath(),
                                         *HelperRequest{HelperRequest::Run{run}}.encode(), 60);
        if (reply) last = HelperReply::decode(*reply);
      } else {
        const Passing passing =
            kind == Kind::attached ? Passing{{output.write.get()}, {1}} : Passing{};
        StreamClient client(home_.socketPath(), run, false, 60, passing);
        last = joined(client.all()).last;
      }
      return last;
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << static_cast<int>(kind);
    EXPECT_EQ(RawClient::exchange(home_.socketPath(),
                                  R"({"signal":{"id":"signalled","signal":"SIGUSR1"}})"),
              R"({"found":true})");
    const auto last = ending.get();
    ASSERT_TRUE(last) << static_cast<int>(kind);
    EXPECT_EQ(last->status, 7) << static_cast<int>(kind);
    EXPECT_FALSE(last->stoppedBy) << static_cast<int>(kind);
    if (kind == Kind::attached) {
      output.write.reset();
      Pipes::LineReader lines(output.read.get());
      EXPECT_EQ(lines.next(10), "got USR1");
    }
  }
}

TEST_F(StreamingRunTest, AnAttachedRunWhosePeerLeavesIsStopped) {
  const std::string pidFile = folder_ + "/pid";
  auto input = Pipes::make();
  StreamClient client(home_.socketPath(),
                      runOf(shell("echo $$ > '" + pidFile + "'; trap '' TERM; sleep 300 & wait")),
                      false, 60, Passing{{input.read.get()}, {0}});
  ASSERT_TRUE(client.written());
  ASSERT_TRUE(saysAttached(client.next()));
  ASSERT_TRUE(eventually([&] { return pidIn(pidFile) > 0; }));
  const pid_t pid = pidIn(pidFile);
  client.close();
  EXPECT_TRUE(eventually([&] { return ProcessFacts::hasEnded(pid); }, 20)) << "the run still runs";
  if (!ProcessFacts::hasEnded(pid)) ::kill(-pid, SIGKILL);
}

// Sends `payload` as one frame on `fd`, `descriptors` (any number) passed with its first bytes.
bool sendFrame(int fd, const Bytes& payload, const std::vector<int>& descriptors) {
  const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  iovec part{const_cast<std::uint8_t*>(header.data()), header.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* first = CMSG_FIRSTHDR(&message);
    first->cmsg_level = SOL_SOCKET;
    first->cmsg_type = SCM_RIGHTS;
    first->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(first), descriptors.data(), sizeof(int) * descriptors.size());
  }
  if (::sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) return false;
  return HelperWire::writeRest(payload, fd, header.size(), std::chrono::steady_clock::now() + 10s);
}

TEST_F(StreamingRunTest, WhatAnAttachedRunCannotTakeIsRefusedAndClosedEveryTime) {
  const std::string marker = folder_ + "/ran";
  const std::string tool = shell("touch '" + marker + "'");
  const std::string run =
      R"({"id":"refused","executable":")" + tool + R"(","arguments":[],"timeout":60)";
  const std::string attached = R"({"run":{"_0":)" + run + R"(},"more":true,"attaches":)";
  UniqueFd file(::open(tool.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd terminalControl(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(file && null && terminalControl);
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> others;  // passed after the pipe's writing end (`copies` times)
    int copies = 1;
    bool replies = true;  // "not run"; otherwise closed without a reply
  };
  const Case cases[] = {
      {"a regular file", attached + "[1,2]}}", {file.get()}},
      {"the null device", attached + "[1,0]}}", {null.get()}},
      {"the controlling side of a pseudo-terminal", attached + "[1,0]}}", {terminalControl.get()}},
      {"four descriptors", attached + "[0,1,2]}}", {}, 4},
      {"200 descriptors at once", attached + "[0,1,2]}}", {}, 200},
      {"one named twice", attached + "[1,1]}}", {}, 2},
      {"a number beyond 2", attached + "[3]}}", {}},
      {"fewer named than passed", attached + "[1]}}", {}, 2},
      {"a streaming run that names none", R"({"run":{"_0":)" + run + R"(},"more":true}})", {}},
      {"a run without more", R"({"run":{"_0":)" + run + R"(},"attaches":[1]}})", {}},
      {"input bytes beside a handed input",
       R"({"run":{"_0":)" + run + R"(,"input":"aGk="},"more":true,"attaches":[0]}})",
       {}},
      {"a hello", R"({"hello":{}})", {}, 1, false},
      {"a cancel", R"({"cancel":{"id":"refused"}})", {}, 1, false},
      {"a frame that is no request", "not json", {}, 1, false},
      {"none passed", attached + "[0]}}", {}, 0},
  };
  const std::size_t residentBefore = ProcessFacts::residentBytes(helper_.process().pid());
  for (const Case& c : cases) {
    auto pipe = Pipes::make();
    std::vector<int> passed(static_cast<std::size_t>(c.copies), pipe.write.get());
    passed.insert(passed.end(), c.others.begin(), c.others.end());
    UniqueFd connection = RawClient::connect(home_.socketPath(), 20);
    ASSERT_TRUE(connection) << c.what;
    ASSERT_TRUE(sendFrame(connection.get(), bytesOf(c.request), passed)) << c.what;
    if (c.replies) {
      const auto reply = HelperWire::read(connection.get());
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(textOf(*reply), R"({"error":"not run"})") << c.what;
    } else {
      EXPECT_TRUE(RawClient::closedWithoutReply(connection.get())) << c.what;
    }
    // The helper holds none of what was passed: the pipe's only writer left is ours.
    pipe.write.reset();
    Pipes::LineReader reader(pipe.read.get());
    EXPECT_TRUE(reader.ended(20)) << c.what << ": the helper kept a passed descriptor";
    EXPECT_LE(helper_.settledDescriptors(30), baseline_) << c.what;
    EXPECT_TRUE(helper_.children().empty()) << c.what;
  }
  EXPECT_FALSE(fs::exists(marker)) << "a refused run ran";
  const std::size_t residentAfter = ProcessFacts::residentBytes(helper_.process().pid());
  EXPECT_LT(residentAfter - std::min(residentAfter, residentBefore),
            static_cast<std::size_t>(
                SanitizedBuild::residentBound(std::int64_t{16} << 20, std::int64_t{64} << 20)));
}

}  // namespace

}  // namespace velmora
