// The helper program serves only peers that run a program signed by the team: copies of the
// test client, signed in different ways, against the real helper.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VelmoraOutside/CodeSignature.h"
#include "VelmoraOutside/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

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
      {.organizationalUnits = {std::string(HelperWire::teamID)}}, &foreignAuthority);
  TestIdentity adHoc =
      TestCertificates::make({.organizationalUnits = {std::string(HelperWire::teamID)}});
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
  // A look-alike name is nothing to the loader.
  EXPECT_EQ(ask(VELMORA_PEER_CLIENT_PROGRAM, {"LD_PRELOADED=x"}), kAnswered);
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
