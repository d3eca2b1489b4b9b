// The tool runner: HelperWork::run and HelperWork::cancel in this process, then run and cancel
// requests through the real helper. The tools are small programs named claude, codex and yt-dlp
// in a temporary folder, and Debian's yt-dlp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/helperwork/TaskPool.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/SanitizedBuild.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Waits up to 20 seconds until `path` exists.
bool appears(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits up to 10 seconds until the process `pid` has ended (gone, or a zombie its parent has not
// reaped yet); false when it still runs then.
bool ends(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (ProcessFacts::hasEnded(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The number written into `path` (by a tool), or 0.
pid_t pidIn(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// Kills what a test's tool left behind, if the test failed to see it end.
void killIfRunning(pid_t pid) {
  if (pid > 0 && !ends(pid)) ::kill(pid, SIGKILL);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A tool's output beyond what a reply carries: "BEGIN", then 1 GiB of zeros, then a mark that
// the tool wrote it all.
constexpr const char* kGiantOutput = "printf BEGIN; head -c 1G /dev/zero; echo END";

// What a run gives for kGiantOutput: its first bytes, as many as one reply carries.
Bytes giantOutputKept() {
  Bytes bytes(HelperReply::maxDataBytes, 0);
  const std::string begin = "BEGIN";
  std::copy(begin.begin(), begin.end(), bytes.begin());
  bytes.resize(HelperReply::dataThatFits(bytes, /*fromEnd=*/false));
  return bytes;
}

// How long a tool asked to stop has before it is killed.
constexpr double kGraceSeconds = std::chrono::duration<double>(HelperWork::stopGrace).count();
// What a busy machine may add to a wait.
constexpr double kSlackSeconds = 15;

Bytes randomBytes(std::size_t size) {
  std::mt19937 generator(7);
  Bytes bytes(size);
  for (auto& byte : bytes)
    byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// A folder for one test's tools and temporary files, removed at the end.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "velmora-tools-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    fs::create_directories(temporaryFolder());
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  // Where the runs' temporary files go.
  std::string temporaryFolder() const { return path_ + "/tmp"; }

  // An executable file `name` (claude, codex or yt-dlp) holding `script`, in a folder of its own.
  std::string tool(const std::string& script, const std::string& name = "claude") {
    const std::string folder = path_ + "/tools/" + std::to_string(tools_++);
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A shell script tool.
  std::string shell(const std::string& body, const std::string& name = "claude") {
    return tool("#!/bin/sh\n" + body + "\n", name);
  }

  // A tool that is the program `target` under an allowed name.
  std::string linkTo(const std::string& target, const std::string& name = "claude") {
    const std::string folder = path_ + "/tools/" + std::to_string(tools_++);
    fs::create_directories(folder);
    fs::create_symlink(target, folder + "/" + name);
    return folder + "/" + name;
  }

 private:
  std::string path_;
  int tools_ = 0;
};

HelperRun runOf(const std::string& executable, std::vector<std::string> arguments = {},
                double timeout = 60) {
  HelperRun run;
  run.id = "run";
  run.executable = executable;
  run.arguments = std::move(arguments);
  run.timeout = timeout;
  return run;
}

// The tools that list what a child starts with.
constexpr const char* kListDescriptors = R"(#!/usr/bin/python3
import os
names = []
for fd in range(4096):
    try:
        os.fstat(fd)
    except OSError:
        continue
    names.append(str(fd))
print(" ".join(names))
)";

// ---------------------------------------------------------------------------------------------
// In this process.

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    if (previous) previousTemporaryFolder_ = previous;
    ::setenv("TMPDIR", workspace_.temporaryFolder().c_str(), 1);
    // The first run makes the pool's threads and reactor; what is open after it is the baseline.
    ASSERT_TRUE(runNow(runOf(workspace_.shell("exit 0"))));
    descriptors_ = ProcessFacts::openDescriptors(::getpid());
  }

  void TearDown() override {
    // After every run: no output file, no zombie, no descriptor left.
    EXPECT_EQ(ProcessFacts::runFilesIn(workspace_.temporaryFolder()), std::vector<std::string>{});
    siginfo_t info{};
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(waited != 0 || info.si_pid == 0) << "zombie " << info.si_pid;
    EXPECT_EQ(ProcessFacts::openDescriptors(::getpid()), descriptors_);
    if (previousTemporaryFolder_) {
      ::setenv("TMPDIR", previousTemporaryFolder_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Starts `run` on the shared pool, as a connection does.
  static std::future<std::optional<RunResult>> start(HelperRun run) {
    return asio::co_spawn(TaskPool::shared(), HelperWork::run(std::move(run)), asio::use_future);
  }

  static std::optional<RunResult> resultOf(std::future<std::optional<RunResult>>& future) {
    if (future.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the run never ended";
      std::abort();  // the run still refers to this test's tools
    }
    return future.get();
  }

  static std::optional<RunResult> runNow(HelperRun run) {
    auto future = start(std::move(run));
    return resultOf(future);
  }

  static std::string textOf(const std::optional<RunResult>& result) {
    return result ? std::string(velmora::textOf(result->output)) : "(not run)";
  }

  using RunEnd = std::future<std::optional<RunResult>>;
  std::pair<RunEnd, RunEnd> startTwoUnderOneId();

  Workspace workspace_;
  std::optional<std::string> previousTemporaryFolder_;
  int descriptors_ = 0;
};

TEST_F(RunTest, CapturesBothStreamsInOrderOrOnlyStandardOutput) {
  const std::string tool =
      workspace_.shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2; printf 'out3'");
  struct Case {
    std::optional<bool> discardsErrors;
    std::string output;
  };
  const Case cases[] = {
      {std::nullopt, "out1\nerr1\nout2\nerr2\nout3"},
      {false, "out1\nerr1\nout2\nerr2\nout3"},
      {true, "out1\nout2\nout3"},
  };
  for (const auto& c : cases) {
    auto run = runOf(tool);
    run.discardsErrors = c.discardsErrors;
    const auto result = runNow(run);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(textOf(result), c.output) << c.discardsErrors.value_or(false);
  }
}

TEST_F(RunTest, StatusIsTheExitCodeOrTheEndingSignal) {
  struct Case {
    const char* body;
    int status;
    bool bySignal;
  };
  const Case cases[] = {
      {"exit 0", 0, false},        {"exit 3", 3, false},       {"exit 255", 255, false},
      {"kill -TERM $$", 15, true}, {"kill -KILL $$", 9, true}, {"exit 15", 15, false},
  };
  for (const auto& [body, status, bySignal] : cases) {
    const auto result = runNow(runOf(workspace_.shell(body)));
    ASSERT_TRUE(result) << body;
    EXPECT_EQ(result->status, status) << body;
    EXPECT_EQ(result->endedBySignal, bySignal) << body;
    EXPECT_EQ(result->stoppedBy, std::nullopt) << body;  // nothing asked it to stop
  }
}

TEST_F(RunTest, EveryToolNameRunsAndTheArgumentsPassUnchanged) {
  const std::vector<std::string> arguments = {"a b", "", "--x=1", "é\t\"'$HOME*", "-"};
  for (const char* name : {"claude", "codex", "yt-dlp"}) {
    const auto result = runNow(runOf(workspace_.shell("printf '[%s]' \"$@\"", name), arguments));
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(textOf(result), "[a b][][--x=1][é\t\"'$HOME*][-]") << name;
  }
}

TEST_F(RunTest, RefusedOrUnstartableToolsAreNotRun) {
  const std::string notExecutable = workspace_.shell("exit 0", "codex");
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  auto missingFolder = runOf(workspace_.shell("pwd"));
  missingFolder.directory = workspace_.path() + "/missing";
  auto noScriptLine = runOf(workspace_.tool("echo no interpreter line\n"));  // exec fails

  const std::pair<const char*, HelperRun> cases[] = {
      {"not a tool's name", runOf(workspace_.shell("exit 0", "bash"))},
      {"missing", runOf(workspace_.path() + "/nowhere/claude")},
      {"not executable", runOf(notExecutable)},
      {"missing working folder", missingFolder},
      {"no interpreter", noScriptLine},
  };
  for (const auto& [what, run] : cases) {
    EXPECT_EQ(runNow(run), std::nullopt) << what;
    EXPECT_EQ(ProcessFacts::runFilesIn(workspace_.temporaryFolder()), std::vector<std::string>{})
        << what;
  }
}

TEST_F(RunTest, WorkingFolderAndEnvironmentAreTheRunsOrInherited) {
  const std::string folder = fs::canonical(workspace_.path()).string() + "/work é";
  fs::create_directories(folder);
  auto inFolder = runOf(workspace_.shell("pwd"));
  inFolder.directory = folder;
  EXPECT_EQ(textOf(runNow(inFolder)), folder + "\n");
  EXPECT_EQ(textOf(runNow(runOf(workspace_.shell("pwd")))), fs::current_path().string() + "\n");

  // The environment program itself, under a tool's name, prints exactly what it was given.
  auto withEnvironment = runOf(workspace_.linkTo("/usr/bin/env"));
  withEnvironment.environment = {{"A", "1"}, {"EMPTY", ""}, {"Ü", "x=y"}};
  EXPECT_EQ(textOf(runNow(withEnvironment)), "A=1\nEMPTY=\nÜ=x=y\n");
  withEnvironment.environment = std::map<std::string, std::string>{};
  EXPECT_EQ(textOf(runNow(withEnvironment)), "");

  ::setenv("VELMORA_RUN_TEST", "inherited", 1);
  EXPECT_EQ(textOf(runNow(runOf(workspace_.shell("echo \"$VELMORA_RUN_TEST\"")))), "inherited\n");
  ::unsetenv("VELMORA_RUN_TEST");
}

TEST_F(RunTest, RelativeExecutableIsFoundFromThisProcesssFolderNotTheRuns) {
  const std::string here = workspace_.path() + "/here";
  const std::string there = workspace_.path() + "/there";
  fs::create_directories(here + "/bin");
  fs::create_directories(there + "/bin");
  std::ofstream(here + "/bin/codex") << "#!/bin/sh\necho here\n";
  std::ofstream(there + "/bin/codex") << "#!/bin/sh\necho there\n";
  fs::permissions(here + "/bin/codex", fs::perms::owner_all);
  fs::permissions(there + "/bin/codex", fs::perms::owner_all);

  const fs::path previous = fs::current_path();
  fs::current_path(here);
  auto run = runOf("bin/codex");
  run.directory = there;
  const auto result = runNow(run);
  fs::current_path(previous);
  EXPECT_EQ(textOf(result), "here\n");
}

TEST_F(RunTest, InputAbsentEmptyOrLargeIsReadWhole) {
  const Bytes large = randomBytes(1 << 20);
  const std::string cat = workspace_.shell("cat");
  struct Case {
    const char* what;
    std::optional<Bytes> input;
  };
  const Case cases[] = {{"absent", std::nullopt}, {"empty", Bytes{}}, {"1 MiB", large}};
  for (const auto& c : cases) {
    auto run = runOf(cat);
    run.input = c.input;
    const auto result = runNow(run);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, 0) << c.what;
    EXPECT_TRUE(result->output == c.input.value_or(Bytes{})) << c.what;
  }
  // Without input the child reads the null device.
  EXPECT_EQ(textOf(runNow(runOf(workspace_.shell("readlink /proc/self/fd/0")))), "/dev/null\n");
}

TEST_F(RunTest, AChildThatLeavesItsInputEarlyEndsNormally) {
  // This process keeps the default SIGPIPE disposition: a signal would end the test program.
  const Bytes large = randomBytes(4 << 20);
  struct Case {
    const char* body;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"head -c 5", 0, std::string(velmora::textOf(large).substr(0, 5))},
      {"exec 0<&-; echo closed", 0, "closed\n"},
      {"exit 4", 4, ""},
  };
  for (const auto& c : cases) {
    auto run = runOf(workspace_.shell(c.body));
    run.input = large;
    const auto result = runNow(run);
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->status, c.status) << c.body;
    EXPECT_EQ(textOf(result), c.output) << c.body;
  }
}

TEST_F(RunTest, RunEndsWithTheChildWhileAnotherProcessHoldsItsInputUnread) {
  // The child leaves a process behind that keeps its input open and never reads it: the input
  // that is still unwritten is given up when the child ends.
  const std::string pidFile = workspace_.path() + "/holder";
  auto run = runOf(
      workspace_.shell("sleep 300 <&0 >/dev/null 2>&1 & echo $! > '" + pidFile + "'; exit 0"));
  run.input = randomBytes(4 << 20);
  const auto result = runNow(run);
  std::ifstream file(pidFile);
  pid_t holder = 0;
  file >> holder;
  if (holder > 0) ::kill(holder, SIGKILL);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
}

TEST_F(RunTest, TimeLimitEndsAChildWithTheTerminationSignal) {
  const std::string sleeper = workspace_.shell("exec sleep 30");
  for (double timeout : {0.0, -5.0, 0.2}) {
    const auto result = runNow(runOf(sleeper, {}, timeout));
    ASSERT_TRUE(result) << timeout;
    EXPECT_EQ(result->status, 15) << timeout;
    EXPECT_EQ(result->endedBySignal, true) << timeout;
    EXPECT_EQ(result->stoppedBy, RunResult::Stop::timeLimit) << timeout;
  }
  // Limits too large for the clock are none at all.
  for (double timeout : {1e300, 1e10}) {
    EXPECT_EQ(runNow(runOf(workspace_.shell("exit 6"), {}, timeout))->status, 6) << timeout;
  }
}

TEST_F(RunTest, TimeLimitStartsOnceTheInputIsWrittenAndAChildMayOutliveItWithinTheGrace) {
  // The input is larger than the channel holds, so it is written (and the limit of 0 fires)
  // only once the tool has set up its signal handling and read it.
  const Bytes input = randomBytes(1 << 20);
  struct Case {
    const char* body;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"trap '' TERM; cat >/dev/null; sleep 1; echo outlived", 0, "outlived\n"},
      {"cat >/dev/null; sleep 5; echo outlived", 15, ""},
  };
  for (const auto& c : cases) {
    auto run = runOf(workspace_.shell(c.body), {}, 0);
    run.input = input;
    const auto result = runNow(run);
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->status, c.status) << c.body;
    EXPECT_EQ(textOf(result), c.output) << c.body;
  }
}

TEST_F(RunTest, ChildStartsWithOnlyItsStandardDescriptorsAndDefaultSignals) {
  // An inheritable descriptor, an ignored SIGPIPE and signals blocked in the thread that starts
  // the child must not reach it.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  auto listDescriptors = runOf(workspace_.tool(kListDescriptors));
  listDescriptors.input = bytesOf("x");
  const auto listSignals =
      runOf(workspace_.linkTo("/bin/grep"), {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  asio::io_context context;
  auto descriptors = asio::co_spawn(context, HelperWork::run(listDescriptors), asio::use_future);
  auto signals = asio::co_spawn(context, HelperWork::run(listSignals), asio::use_future);
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    context.run();
  }).join();
  std::signal(SIGPIPE, previous);
  inheritable.reset();

  EXPECT_EQ(textOf(descriptors.get()), "0 1 2\n");
  std::smatch fields;
  const std::string status = textOf(signals.get());
  ASSERT_TRUE(std::regex_match(status, fields,
                               std::regex("SigBlk:\t([0-9a-f]{16})\nSigIgn:\t([0-9a-f]{16})\n")))
      << status;
  EXPECT_EQ(fields[1], "0000000000000000");
  // The C library keeps its two internal signals (32 and 33) ignored in every child it starts;
  // a program that uses them sets their handlers itself.
  const auto ignored = std::stoull(fields[2], nullptr, 16) & ~((1ull << 31) | (1ull << 32));
  EXPECT_EQ(ignored, 0u) << status;
}

TEST_F(RunTest, OutputFileIsPrivateAndNamedWithAnUpperCaseUuid) {
  // The tool writes to a pipe; the run copies it into the file, which exists while it runs.
  const auto result = runNow(runOf(workspace_.shell(
      "for f in \"$TMPDIR\"/velmora-run-*; do echo \"$f\"; stat -c %a \"$f\"; done")));
  const std::regex expected(
      workspace_.temporaryFolder() +
      "/velmora-run-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\n600\n");
  EXPECT_TRUE(std::regex_match(textOf(result), expected)) << textOf(result);
}

TEST_F(RunTest, ThousandsOfRunsInARowAndHundredsAtOnceAllEndWithTheirStatus) {
  // A child that has ended can be seen as ended a moment before it can be reaped; a run must
  // still reap it and answer its status.
  const HelperRun trivial = runOf(workspace_.linkTo("/bin/true"));
  constexpr int kInARow = 2000;
  auto inARow = [](HelperRun run, int times) -> asio::awaitable<int> {
    for (int i = 0; i < times; ++i) {
      auto result = co_await HelperWork::run(run);
      if (!result || result->status != 0) co_return i;
    }
    co_return times;
  };
  auto done = asio::co_spawn(TaskPool::shared(), inARow(trivial, kInARow), asio::use_future);
  ASSERT_EQ(done.wait_for(300s), std::future_status::ready);
  EXPECT_EQ(done.get(), kInARow) << "runs that ended with status 0 before one did not";

  constexpr int kAtOnce = 200;
  std::vector<std::future<std::optional<RunResult>>> atOnce;
  for (int i = 0; i < kAtOnce; ++i)
    atOnce.push_back(start(trivial));
  int ended = 0;
  for (auto& future : atOnce) {
    const auto result = resultOf(future);
    ended += result && result->status == 0 ? 1 : 0;
  }
  EXPECT_EQ(ended, kAtOnce);
}

TEST_F(RunTest, AToolThatIgnoresTheStopIsKilledAfterTheGrace) {
  // The tool and what it starts ignore SIGTERM; the time limit, or a cancel, kills them
  // (SIGKILL, status 9) once the grace has passed.
  const std::string marker = workspace_.path() + "/started";
  const std::string tool =
      workspace_.shell("trap '' TERM; touch '" + marker + "'; sleep 60; echo outlived");
  struct Case {
    const char* what;
    double timeout;
    bool cancels;
  };
  const Case cases[] = {{"time limit", 1, false}, {"cancel", 60, true}};
  for (const auto& c : cases) {
    fs::remove(marker);
    auto run = runOf(tool, {}, c.timeout);
    run.id = "stubborn";
    auto started = std::chrono::steady_clock::now();
    auto future = start(run);
    if (c.cancels) {
      ASSERT_TRUE(appears(marker)) << c.what;
      started = std::chrono::steady_clock::now();
      HelperWork::cancel(run.id);
    }
    const auto result = resultOf(future);
    const double took = secondsSince(started);
    const double limit = c.cancels ? 0 : c.timeout;
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, 9) << c.what;
    EXPECT_EQ(textOf(result), "") << c.what;
    EXPECT_GE(took, limit + kGraceSeconds - 0.1) << c.what << ": killed before its grace";
    EXPECT_LE(took, limit + kGraceSeconds + kSlackSeconds) << c.what;
  }
}

TEST_F(RunTest, NothingTheToolStartedOutlivesTheRun) {
  // The tool leaves a process in the background that would run for minutes.
  const std::string pidFile = workspace_.path() + "/left";
  const std::string background = "sleep 300 >/dev/null 2>&1 & echo $! > '" + pidFile + "'; ";
  struct Case {
    const char* what;
    std::string body;
    double timeout;
    int status;
  };
  const Case cases[] = {
      {"the tool ends by itself", background + "exit 0", 60, 0},
      {"the tool ends by its time limit", background + "exec sleep 60", 0.5, 15},
      {"the tool is killed", background + "kill -KILL $$", 60, 9},
  };
  for (const auto& c : cases) {
    fs::remove(pidFile);
    const auto result = runNow(runOf(workspace_.shell(c.body), {}, c.timeout));
    const pid_t left = pidIn(pidFile);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, c.status) << c.what;
    ASSERT_GT(left, 0) << c.what;
    EXPECT_TRUE(ends(left)) << c.what << ": the background process still runs";
    killIfRunning(left);
  }
}

TEST_F(RunTest, OutputBeyondWhatAReplyCarriesStopsTheToolAndKeepsItsFirstBytes) {
  // Past what one reply carries the output is not spooled on: the tool is stopped, and the
  // result says why.
  const auto result = runNow(runOf(workspace_.shell(kGiantOutput)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, SIGTERM);
  EXPECT_EQ(result->endedBySignal, true);
  EXPECT_EQ(result->stoppedBy, RunResult::Stop::outputLimit);
  const Bytes expected = giantOutputKept();
  EXPECT_EQ(result->output.size(), expected.size());
  EXPECT_TRUE(result->output == expected);
  HelperReply reply;
  reply.status = result->status;
  reply.data = result->output;
  const auto encoded = reply.encode();
  ASSERT_TRUE(encoded);
  EXPECT_LE(encoded->size(), 64u << 20) << "the reply would not fit in one frame";
}

TEST_F(RunTest, CancelStopsTheRunFiledUnderTheId) {
  const std::string marker = workspace_.path() + "/started";
  auto run = runOf(workspace_.shell("touch '" + marker + "'; exec sleep 30"));
  run.id = "caf\xC3\xA9";  // "café", composed
  auto future = start(run);
  ASSERT_TRUE(appears(marker));
  EXPECT_FALSE(HelperWork::cancel("other"));
  EXPECT_TRUE(HelperWork::cancel("cafe\xCC\x81"));  // the same id, decomposed
  const auto result = resultOf(future);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 15);
  EXPECT_EQ(result->endedBySignal, true);
  EXPECT_EQ(result->stoppedBy, RunResult::Stop::cancel);
  // The run is over: cancelling it again, or an id never used, does nothing.
  EXPECT_FALSE(HelperWork::cancel(run.id));
  EXPECT_FALSE(HelperWork::cancel("never used"));
}

// A tool that prints `name` once the file "<name>.go" appears in `folder` (or after 30 seconds),
// having made "<name>.started" there.
std::string waitingTool(Workspace& workspace, const std::string& name) {
  const std::string at = "'" + workspace.path() + "/" + name;
  return workspace.shell("touch " + at + ".started'; tries=0; while [ ! -e " + at +
                         ".go' ] && [ $tries -lt 600 ]; do tries=$((tries + 1)); sleep 0.05; "
                         "done; echo " +
                         name);
}

// Starts two runs of waiting tools ("first", then "second") under the id "shared", each once the
// one before it has started; a future left empty stands for a run that never started.
std::pair<RunTest::RunEnd, RunTest::RunEnd> RunTest::startTwoUnderOneId() {
  auto first = runOf(waitingTool(workspace_, "first"));
  auto second = runOf(waitingTool(workspace_, "second"));
  first.id = second.id = "shared";
  auto firstEnd = start(first);
  if (!appears(workspace_.path() + "/first.started")) return {};
  auto secondEnd = start(second);
  if (!appears(workspace_.path() + "/second.started")) return {std::move(firstEnd), RunEnd{}};
  return {std::move(firstEnd), std::move(secondEnd)};
}

TEST_F(RunTest, UnderOneIdTheEarlierRunsEndLeavesTheLaterFiled) {
  auto [firstEnd, secondEnd] = startTwoUnderOneId();
  ASSERT_TRUE(firstEnd.valid() && secondEnd.valid()) << "a run did not start";

  // The earlier run ends first: the later one's entry stays, so a cancel reaches it.
  std::ofstream(workspace_.path() + "/first.go").close();
  const auto firstResult = resultOf(firstEnd);
  ASSERT_TRUE(firstResult);
  EXPECT_EQ(firstResult->status, 0);
  EXPECT_EQ(textOf(firstResult), "first\n");
  HelperWork::cancel("shared");
  const auto secondResult = resultOf(secondEnd);
  ASSERT_TRUE(secondResult);
  EXPECT_EQ(secondResult->status, 15) << textOf(secondResult);
}

TEST_F(RunTest, UnderOneIdACancelReachesTheLaterRunOnly) {
  auto [firstEnd, secondEnd] = startTwoUnderOneId();
  ASSERT_TRUE(firstEnd.valid() && secondEnd.valid()) << "a run did not start";

  // The later launch replaced the earlier one in the table.
  HelperWork::cancel("shared");
  const auto secondResult = resultOf(secondEnd);
  ASSERT_TRUE(secondResult);
  EXPECT_EQ(secondResult->status, 15);

  // The second run took out its own entry; the first, replaced, can no longer be cancelled.
  HelperWork::cancel("shared");
  std::ofstream(workspace_.path() + "/first.go").close();
  const auto firstResult = resultOf(firstEnd);
  ASSERT_TRUE(firstResult);
  EXPECT_EQ(firstResult->status, 0);
  EXPECT_EQ(textOf(firstResult), "first\n");
}

TEST_F(RunTest, AFailedLaunchUnderAnIdLeavesTheRunFiledUnderIt) {
  auto waiting = runOf(waitingTool(workspace_, "waiting"));
  waiting.id = "shared";
  auto waitingEnd = start(waiting);
  ASSERT_TRUE(appears(workspace_.path() + "/waiting.started"));

  auto failing = runOf(workspace_.shell("exit 0"));
  failing.id = "shared";
  failing.directory = workspace_.path() + "/missing";
  EXPECT_EQ(runNow(failing), std::nullopt);

  HelperWork::cancel("shared");
  const auto result = resultOf(waitingEnd);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 15) << textOf(result);
}

// ---------------------------------------------------------------------------------------------
// Through the helper.

class RunThroughHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_.waitUntilServing());
    // The first run makes the helper's reactor; what it holds open after it is the baseline.
    ASSERT_EQ(ask(runOf(workspace_.shell("exit 0"))).status, 0);
    baseline_ = helper_.settledDescriptors(30);
  }

  void TearDown() override {
    // After every run: no output file, no child (running or zombie), no descriptor left. The
    // helper closes each connection just after its reply, so allow it a moment.
    EXPECT_EQ(ProcessFacts::runFilesIn(workspace_.temporaryFolder()), std::vector<std::string>{});
    EXPECT_EQ(helper_.children(), "");
    // At most the baseline: on a busy machine the connection of the baseline's run may still
    // have been closing when it was counted.
    EXPECT_LE(helper_.settledDescriptors(30), baseline_);
    EXPECT_TRUE(helper_.process().running());
  }

  HelperReply ask(HelperRequest::Alternative value, double seconds = 60) {
    const auto payload = HelperRequest{std::move(value)}.encode();
    const auto reply = RawClient::exchange(home_.socketPath(), *payload, seconds);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    auto decoded = HelperReply::decode(*reply);
    if (!decoded) ADD_FAILURE() << "undecodable reply " << velmora::textOf(*reply);
    return decoded.value_or(HelperReply{});
  }
  HelperReply ask(const HelperRun& run, double seconds = 60) {
    return ask(HelperRequest::Run{run}, seconds);
  }

  static std::string dataOf(const HelperReply& reply) {
    return reply.data ? std::string(velmora::textOf(*reply.data)) : "(no data)";
  }

  Workspace workspace_;
  TempHome home_;
  HelperProcess helper_{home_, {"TMPDIR=" + workspace_.temporaryFolder()}};
  std::size_t baseline_ = 0;
};

TEST_F(RunThroughHelperTest, RepliesWithStatusAndOutputOrNotRun) {
  auto run = runOf(workspace_.shell("echo out; echo err >&2; exit 3"));
  const auto reply = ask(run);
  EXPECT_EQ(reply.status, 3);
  EXPECT_EQ(dataOf(reply), "out\nerr\n");
  EXPECT_FALSE(reply.error || reply.version || reply.entries || reply.info || reply.found ||
               reply.tools || reply.stoppedBy);
  EXPECT_EQ(reply.endedBySignal, false);

  run.discardsErrors = true;
  EXPECT_EQ(dataOf(ask(run)), "out\n");

  for (const auto& refused :
       {runOf(workspace_.shell("exit 0", "sh")), runOf(workspace_.path() + "/nowhere/codex")}) {
    const auto payload = HelperRequest{HelperRequest::Run{refused}}.encode();
    EXPECT_EQ(RawClient::exchange(home_.socketPath(), textOf(*payload)), R"({"error":"not run"})");
  }
  // A cancel's reply tells whether a run had the id.
  const auto payload = HelperRequest{HelperRequest::Cancel{"nothing"}}.encode();
  EXPECT_EQ(RawClient::exchange(home_.socketPath(), textOf(*payload)), R"({"found":false})");
}

TEST_F(RunThroughHelperTest, RunsDebiansYtDlp) {
  const auto direct = runProgram("/usr/bin/yt-dlp", {"--version"});
  ASSERT_EQ(direct.exitCode, 0);
  const auto reply = ask(runOf("/usr/bin/yt-dlp", {"--version"}));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(dataOf(reply), direct.output);
  EXPECT_TRUE(std::regex_match(dataOf(reply), std::regex("[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}.*\n")));
}

TEST_F(RunThroughHelperTest, CancelFromAnotherConnectionStopsAWaitingRun) {
  const std::string marker = workspace_.path() + "/started";
  auto run = runOf(workspace_.shell("touch '" + marker + "'; exec sleep 30"));
  run.id = "job-1";
  auto replied = std::async(std::launch::async, [&] { return ask(run); });
  ASSERT_TRUE(appears(marker));
  const auto cancelled = ask(HelperRequest::Cancel{"job-1"});
  EXPECT_EQ(cancelled.status, std::nullopt);
  EXPECT_EQ(cancelled.found, true);
  const auto reply = replied.get();
  EXPECT_EQ(reply.status, 15);
  EXPECT_EQ(reply.endedBySignal, true);
  EXPECT_EQ(reply.stoppedBy, std::string(HelperReply::kCancel));
  EXPECT_EQ(dataOf(reply), "");
}

TEST_F(RunThroughHelperTest, AToolIgnoringItsLimitAndWhatItStartedAreGoneByTheReply) {
  const std::string pidFile = workspace_.path() + "/left";
  const auto run = runOf(workspace_.shell("trap '' TERM; sleep 300 >/dev/null 2>&1 & echo $! > '" +
                                          pidFile + "'; sleep 60; echo outlived"),
                         {}, 1);
  const auto started = std::chrono::steady_clock::now();
  const auto reply = ask(run, 120);
  const double took = secondsSince(started);
  const pid_t left = pidIn(pidFile);
  EXPECT_EQ(reply.status, 9);
  EXPECT_EQ(dataOf(reply), "");
  EXPECT_GE(took, 1 + kGraceSeconds - 0.1);
  EXPECT_LE(took, 1 + kGraceSeconds + kSlackSeconds);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(ends(left)) << "the background process still runs";
  killIfRunning(left);
}

TEST_F(RunThroughHelperTest, OutputBeyondOneFrameKeepsItsFirstBytesAndIsNeverHeldWhole) {
  const auto reply = ask(runOf(workspace_.shell(kGiantOutput)), 120);
  EXPECT_EQ(reply.status, SIGTERM);
  EXPECT_EQ(reply.stoppedBy, std::string(HelperReply::kOutputLimit));
  ASSERT_TRUE(reply.data);
  const Bytes expected = giantOutputKept();
  EXPECT_EQ(reply.data->size(), expected.size());
  EXPECT_TRUE(*reply.data == expected);
  // The output is 1 GiB; the helper holds only what one reply carries (48 MiB, 64 MiB encoded):
  // about 130 MiB at its peak, 320 MiB with the address sanitizer's bookkeeping, under 1 GiB
  // with the thread sanitizer's shadow.
  EXPECT_LT(ProcessFacts::peakResidentBytes(helper_.process().pid()),
            SanitizedBuild::residentBound(std::int64_t{512} << 20, std::int64_t{1} << 30));
}

TEST_F(RunThroughHelperTest, AToolThatClosesItsInputWithMuchUnwrittenEndsWithItsStatus) {
  // 10 MiB are far more than the channel holds: most of the input is still unwritten.
  const Bytes input = randomBytes(10 << 20);
  const std::pair<const char*, int> cases[] = {
      {"exec 0<&-; exit 7", 7},
      {"head -c 5 >/dev/null; exec 0<&-; sleep 0.2; exit 0", 0},
      {"kill -KILL $$", 9},
  };
  for (const auto& [body, status] : cases) {
    auto run = runOf(workspace_.shell(body));
    run.input = input;
    EXPECT_EQ(ask(run).status, status) << body;
  }
  EXPECT_TRUE(ask(HelperRequest::Hello{}).version);
}

TEST_F(RunThroughHelperTest, FiftyRunsAtOnceEachWithALargeInput) {
  // Each tool waits until all fifty have started before it reads its input, so the fifty runs,
  // and the writing of their inputs, are in progress at the same time: none may hold one of
  // the helper's few threads while it waits.
  constexpr int kRuns = 50;
  const std::string marks = workspace_.path() + "/marks";
  fs::create_directories(marks);
  const std::string tool =
      workspace_.shell("id=$1; touch '" + marks +
                       "'/$id; tries=0\n"
                       "while set -- '" +
                       marks + "'/*; [ $# -lt " + std::to_string(kRuns) +
                       " ]; do\n"
                       "  tries=$((tries + 1)); [ $tries -gt 600 ] && exit 1; sleep 0.1\n"
                       "done\n"
                       "printf '%s %s' $id $(wc -c)");
  const Bytes input = randomBytes(1 << 20);
  std::vector<std::future<HelperReply>> replies;
  for (int i = 0; i < kRuns; ++i) {
    auto run = runOf(tool, {std::to_string(i)});
    run.id = "run-" + std::to_string(i);
    run.input = input;
    replies.push_back(std::async(std::launch::async, [this, run] { return ask(run, 120); }));
  }
  for (int i = 0; i < kRuns; ++i) {
    const auto reply = replies[i].get();
    EXPECT_EQ(reply.status, 0) << i;
    EXPECT_EQ(dataOf(reply), std::to_string(i) + " " + std::to_string(input.size())) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Through a helper whose temporary folder cannot take the output file.

TEST(RunWithoutATemporaryFolderTest, IsNotRunAndTheHelperKeepsServing) {
  // The helper's temporary folder is a link, turned to one unusable place after another and
  // at last to a usable folder.
  Workspace workspace;
  const std::string tool = workspace.shell("exit 0");
  const std::string file = workspace.path() + "/a file";
  std::ofstream(file).close();
  const std::string readOnly = workspace.path() + "/read-only";
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"missing folder", workspace.path() + "/missing"},
      {"a file, not a folder", file},
      {"a file system nobody may create files in", "/proc"},
  };
  // The permission bits stop only a user without the power to override them.
  if (::geteuid() != 0) cases.emplace_back("read-only folder", readOnly);

  const std::string link = workspace.path() + "/temporary";
  fs::create_directory_symlink(workspace.temporaryFolder(), link);
  TempHome home;
  HelperProcess helper(home, {"TMPDIR=" + link});
  ASSERT_TRUE(helper.waitUntilServing(60));
  const auto run = HelperRequest{HelperRequest::Run{runOf(tool)}}.encode();
  for (const auto& [what, folder] : cases) {
    fs::remove(link);
    fs::create_directory_symlink(folder, link);
    EXPECT_EQ(RawClient::exchange(home.socketPath(), textOf(*run)), R"({"error":"not run"})")
        << what;
    EXPECT_TRUE(helper.waitUntilServing()) << what;
  }
  fs::remove(link);
  fs::create_directory_symlink(workspace.temporaryFolder(), link);
  const auto reply = RawClient::exchange(home.socketPath(), *run);
  ASSERT_TRUE(reply);
  EXPECT_EQ(HelperReply::decode(*reply).value_or(HelperReply{}).status, 0) << textOf(*reply);
  EXPECT_EQ(ProcessFacts::runFilesIn(workspace.temporaryFolder()), std::vector<std::string>{});
  EXPECT_TRUE(helper.process().running());
  fs::permissions(readOnly, fs::perms::owner_all);
}

}  // namespace

}  // namespace velmora
