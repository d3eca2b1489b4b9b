// The helper program serves only peers that run a program signed by the team: copies of the
// test client, signed in different ways, against the real helper.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/platform/PeerProcess.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace {

const std::string kAnswered = R"(reply: {"version":")" VELMORA_EXPECTED_VERSION R"("})";
// Closed before a byte was read: the client's request was still unread when the helper
// closed, which the kernel reports to the client as a reset connection.
const std::string kRefused = "refused";

std::string lastLine(std::string output) {
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output.substr(output.rfind('\n') + 1);
}

// How many descriptors of sockets, processes (pidfds) and files the process `pid` has open:
// those a connection or the check of its peer opens. (The event loop's own, which it makes
// when first needed, are not counted.)
int descriptorCount(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    count +=
        target.starts_with("socket:") || target.starts_with("/") || target == "anon_inode:[pidfd]"
            ? 1
            : 0;
  }
  return count;
}

// Whether this program was built with a sanitizer (AddressSanitizer's runtime keeps freed memory
// for a while); neither runtime starts under every loader variable.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

// `bytes` in KiB.
long kiB(std::size_t bytes) {
  return static_cast<long>(bytes / 1024);
}

class HelperProgramPeersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper_.waitUntilServing()); }

  // The test client, as the build signed it.
  static Bytes signedClient() { return ProgramFiles::read(VELMORA_PEER_CLIENT_PROGRAM); }
  static Bytes unsignedClient() {
    const Bytes client = signedClient();
    const auto content = CodeSignature::unsignedContent(client);
    return Bytes(content.begin(), content.end());
  }

  // Writes `bytes` as a program in the home's folder and gives its path.
  std::string program(const std::string& name, const Bytes& bytes) const {
    const std::string path = home_.path() + "/" + name;
    ProgramFiles::writeExecutable(path, bytes);
    return path;
  }

  // What the client at `path` got from the helper (its last line of output).
  std::string ask(const std::string& path, const std::vector<std::string>& environment = {},
                  const std::string& request = R"({"hello":{}})") const {
    auto result = runProgram(path, {home_.socketPath(), request}, environment);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return lastLine(result.output);
  }

  // Writes a program of `size` bytes at `path`: `head`, then a hole, then `tail` at its end.
  static void writeSparseProgram(const std::string& path, const Bytes& head, std::uint64_t size,
                                 const Bytes& tail) {
    ProgramFiles::writeExecutable(path, head);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(
        ::pwrite(file.get(), tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
        static_cast<ssize_t>(tail.size()));
  }

  TempHome home_;
  HelperProcess helper_{home_};
};

TEST_F(HelperProgramPeersTest, ClientSignedByTheTeamIsAnswered) {
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM), kAnswered);
  // Wherever it lies and whatever its name, and again on later connections.
  const std::string copy = program("any-name", signedClient());
  EXPECT_EQ(ask(copy), kAnswered);
  EXPECT_EQ(ask(copy), kAnswered);
  // A request it cannot decode is read, then closed without a reply: not the same as refused.
  EXPECT_EQ(ask(copy, {}, "not json"), "closed");
}

TEST_F(HelperProgramPeersTest, ClientsNotSignedByTheTeamAreClosedUnread) {
  TestIdentity foreignAuthority =
      TestCertificates::make({.commonName = "Velmora Development CA", .authority = true});
  TestIdentity foreignTeam = TestCertificates::make(
      {.organizationalUnits = {std::string(VelmoraBuild::teamID)}}, &foreignAuthority);
  TestIdentity adHoc =
      TestCertificates::make({.organizationalUnits = {std::string(VelmoraBuild::teamID)}});
  Bytes tampered = signedClient();
  const std::string marker = "velmora peer client: bytes tests may change";
  auto at = std::search(tampered.begin(), tampered.end(), marker.begin(), marker.end());
  ASSERT_NE(at, tampered.end());
  at[marker.size() - 1] ^= 0x20;  // still runs the same way

  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"unsigned", unsignedClient()});
  cases.push_back(
      {"signed ad hoc (self-signed)", *CodeSignature::sign(signedClient(), adHoc.signing())});
  cases.push_back({"signed by a chain that does not reach the anchor",
                   *CodeSignature::sign(signedClient(), foreignTeam.signing({&foreignAuthority}))});
  cases.push_back({"one byte changed after signing", tampered});
  // Another team under the anchor needs the anchor's key: a development build has it.
  if (!std::string(VELMORA_DEVELOPMENT_CA_KEY).empty()) {
    auto authority =
        TestCertificates::load(VELMORA_DEVELOPMENT_CA_CERT, VELMORA_DEVELOPMENT_CA_KEY);
    ASSERT_TRUE(authority);
    TestIdentity otherTeam =
        TestCertificates::make({.organizationalUnits = {"OTHERTEAM1"}}, &*authority);
    cases.push_back({"signed under the anchor by another team",
                     *CodeSignature::sign(signedClient(), otherTeam.signing())});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = program("client-" + std::to_string(i), cases[i].bytes);
    EXPECT_EQ(ask(path), kRefused) << cases[i].what;
  }
  // The helper goes on serving signed clients.
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM), kAnswered);
}

TEST_F(HelperProgramPeersTest, SignedClientWithCodeForcedIntoItIsRefused) {
  // The sanitizer runtime of an instrumented client need not come first.
  const std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"LD_PRELOAD=" VELMORA_NSS_WRAPPER, sanitizer}),
            kRefused);
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"LD_AUDIT=/nonexistent/velmora-audit.so", sanitizer}),
            kRefused);
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"LD_PRELOAD="}), kRefused);
  // Other places to load the C library or its modules from.
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"LD_LIBRARY_PATH=" + home_.path()}), kRefused);
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"GCONV_PATH=" + home_.path()}), kRefused);
  // Every variable of the loader's kind, whatever its value.
  for (std::string_view variable : PeerProcess::loaderVariables) {
    if (kInstrumented && variable == "LD_DYNAMIC_WEAK") continue;  // the runtime fails to start
    EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {std::string(variable) + "=", sanitizer}), kRefused)
        << variable;
  }
  // A look-alike name is nothing to the loader.
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"LD_PRELOADED=x"}), kAnswered);
}

TEST_F(HelperProgramPeersTest, SignedClientRunningCodeOtherThanItsOwnAndTheSystemsIsRefused) {
  // Copies of a small library in a folder of this user, which fail the rule for system code
  // whoever runs the test (as root, the build's own files are root's).
  const auto copy = [&](const std::string& name, mode_t mode, bool givenAway) {
    const std::string path = home_.path() + "/" + name;
    std::filesystem::copy_file(VELMORA_TEST_LIBRARY, path,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    if (givenAway && ::geteuid() == 0) {
      EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    return path;
  };
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"nothing loaded", {}, kAnswered},
      {"a system library loaded", {"--load", "libcrypto.so.3"}, kAnswered},
      {"a library of this user (or another user, as root)",
       {"--load", copy("own.so", 0755, true)},
       kRefused},
      {"a library others may write", {"--load", copy("shared.so", 0757, false)}, kRefused},
      {"a library group members may write", {"--load", copy("group.so", 0775, false)}, kRefused},
      {"a library removed once loaded",
       {"--load-and-remove", copy("removed.so", 0755, false)},
       kRefused},
      {"memory no file backs, mapped executable", {"--map-code"}, kRefused},
  };
  if (::geteuid() == 0) {
    // Root's, and writable by nobody else: like any system library, wherever it lies.
    cases.push_back({"a library of root's in this folder",
                     {"--load", copy("root.so", 0755, false)},
                     kAnswered});
  }
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.push_back(home_.socketPath());
    auto result = runProgram(VELMORA_PEER_CLIENT_PROGRAM, arguments);
    EXPECT_EQ(result.exitCode, 0) << c.what << ": " << result.output;
    EXPECT_EQ(lastLine(result.output), c.expected) << c.what;
  }
}

TEST_F(HelperProgramPeersTest, HugeUnsignedProgramsNeitherFillTheHelperNorDelayOthers) {
  // Programs of 1 GiB (mostly a hole, so they cost no disk), each a working copy of the
  // unsigned client followed by what a stranger may put at the end.
  const Bytes head = unsignedClient();
  const Bytes signedCopy = signedClient();
  const auto parts = CodeSignature::split(signedCopy);
  ASSERT_TRUE(parts);
  Bytes copiedSignature(parts->signature.begin(), parts->signature.end());
  const Bytes copiedTrailer =
      ProgramFiles::trailer(static_cast<std::uint32_t>(parts->signature.size()));
  copiedSignature.insert(copiedSignature.end(), copiedTrailer.begin(), copiedTrailer.end());
  const std::uint64_t size = std::uint64_t{1} << 30;
  struct Stranger {
    const char* what;
    Bytes tail;
  };
  const Stranger strangers[] = {
      {"no signature", Bytes(1, 0)},
      {"the team's signature of another program: the whole GiB to hash", copiedSignature},
      {"a trailer claiming a signature of 4 GiB", ProgramFiles::trailer(0xFFFFFFFF)},
      {"a trailer claiming the largest signature, all zeros", ProgramFiles::trailer(1 << 20)},
  };
  std::vector<std::string> programs;
  for (std::size_t i = 0; i < std::size(strangers); ++i) {
    programs.push_back(home_.path() + "/stranger-" + std::to_string(i));
    writeSparseProgram(programs.back(), head, size, strangers[i].tail);
  }

  // The signed client's program is known to the helper before the strangers come.
  ASSERT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM), kAnswered);
  const pid_t helper = helper_.process().pid();
  const long before = kiB(ProcessFacts::residentBytes(helper));
  const int descriptorsBefore = descriptorCount(helper);
  ASSERT_GT(before, 0);

  // Four strangers, each making ten connections at once, three times over...
  std::atomic<int> running{static_cast<int>(programs.size()) + 1};
  std::vector<std::string> outputs(programs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        outputs[i] +=
            runProgram(programs[i], {"--connections", "10", home_.socketPath()}, {}, 60).output;
      }
      --running;
    });
  }
  // ...while the signed client makes fifty connections at once, four times over...
  std::string signedOutput;
  threads.emplace_back([&] {
    for (int round = 0; round < 4; ++round) {
      signedOutput += runProgram(VELMORA_PEER_CLIENT_PROGRAM,
                                 {"--connections", "50", home_.socketPath()}, {}, 60)
                          .output;
    }
    --running;
  });
  // ...and this signed program's hellos are answered promptly all along.
  int hellos = 0;
  double slowest = 0;
  long highest = before;
  while (running > 0 || hellos < 20) {
    const auto start = std::chrono::steady_clock::now();
    const bool answered =
        RawClient::exchange(home_.socketPath(), R"({"hello":{}})", 10).has_value();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(answered) << "hello " << hellos;
    slowest = std::max(slowest, seconds);
    highest = std::max(highest, kiB(ProcessFacts::residentBytes(helper)));
    ++hellos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& thread : threads)
    thread.join();
  const long peak = kiB(ProcessFacts::peakResidentBytes(helper));
  std::printf(
      "%d hellos, slowest %.3f s; helper resident %ld KiB before, %ld KiB at most seen, "
      "peak %ld KiB\n",
      hellos, slowest, before, highest, peak);
  EXPECT_LT(slowest, 2.0);
  // A few MiB at most for the verification; AddressSanitizer's quarantine keeps up to 256 MiB
  // of freed memory besides.
  EXPECT_LT(peak - before, (kInstrumented ? 320 : 64) * 1024) << "KiB";
  for (std::size_t i = 0; i < programs.size(); ++i) {
    std::istringstream lines(outputs[i]);
    int refused = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line, kRefused) << strangers[i].what;
      refused += line == kRefused ? 1 : 0;
    }
    EXPECT_EQ(refused, 30) << strangers[i].what;
  }
  std::istringstream lines(signedOutput);
  int answered = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line, kAnswered);
    answered += line == kAnswered ? 1 : 0;
  }
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM), kAnswered);
  // Every connection's descriptors are given back (the last ones close just after replying).
  for (int i = 0; i < 500 && descriptorCount(helper) != descriptorsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(descriptorCount(helper), descriptorsBefore);
}

TEST_F(HelperProgramPeersTest, TracedSignedClientIsRefused) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const std::string socket = home_.socketPath();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(output[1], 1);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    char* argv[] = {const_cast<char*>(VELMORA_PEER_CLIENT_PROGRAM),
                    const_cast<char*>(socket.c_str()), nullptr};
    // The leak checker of an instrumented client cannot run under a tracer.
    char* envp[] = {const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(output[1]);
  // Let it run, passing on any signal it gets, until it exits.
  int status = 0;
  while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(lastLine(text), kRefused);
}

TEST_F(HelperProgramPeersTest, ThisSignedTestProgramIsAnswered) {
  EXPECT_TRUE(RawClient::exchange(home_.socketPath(), R"({"hello":{}})").has_value());
}

}  // namespace

}  // namespace velmora
